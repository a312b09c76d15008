// Device access on the emulated device: opening, initializing, registers, marks,
// waits, configuration replay and host buffers.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mox_driver/buffer_attachment.hpp>
#include <mox_driver/device.hpp>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/host_buffer.hpp>
#include <mox_driver/signals.hpp>

#include "device_fixture.hpp"
#include "emulated_device_internal.hpp"
#include "error_text.hpp"
#include "log_recorder.hpp"

namespace {

using mox_emulator::EmulatedDeviceInternal;

using mox_driver::Device;
using mox_driver::DriverError;

// The caller keeps its shared pointer to the emulator, so a test can inspect requests, registers
// and the access trace while the device works through the node.
Device open_emulated(const std::shared_ptr<mox_emulator::EmulatedDevice>& emulator) {
  return Device::open("emu:", emulator->node());
}

TEST(DeviceOpen, AttachesSetsIdAndInitializesInOrder) {
  auto emulator = mox_test::emulated_device();
  // The recorder has to exist before the device is opened, or the first two messages would be
  // missed.
  mox_test::LogRecorder log;
  Device device = open_emulated(emulator);
  device.initialize();
  std::vector<std::uint64_t> numbers;
  for (const auto& request : EmulatedDeviceInternal::requests(*emulator))
    numbers.push_back(request.number);
  // The whole sequence is compared, so a missing, repeated or reordered request fails the test.
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{0xc008ed0a, 0xc008ed0e, 0xed22, 0xc008ed1f, 0xed23,
                                                 0xed24, 0x4004ed2d, 0x4008ed2f}));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"opening MOX device", "MOX device attached",
                                      "initializing MOX device", "MOX device initialized"}));
}

TEST(DeviceOpen, EachRefusedRequestNamesItsOperation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"attach", "attach MOX"},
      {"set-id", "set MOX ID"},
      {"stop-monitoring", "stop monitoring"},
      {"mailbox", "MCU mailbox transaction"},
      {"start-monitoring", "start monitoring"},
      {"accumulate-errors", "accumulate errors"},
      {"notify-reset", "notify reset"},
      {"set-secondary-id", "set secondary MOX ID"},
  };
  for (const auto& [name, operation] : cases) {
    // Every case gets its own emulator, set up to refuse one named request. Opening and
    // initializing both run inside the lambda because the refusal can come from either step, and
    // the expected text is the operation's name followed by the system error EIO, number 5.
    auto emulator = mox_test::emulated_device("fail-request=" + name);
    EXPECT_EQ(mox_test::error_text([&] { open_emulated(emulator).initialize(); }),
              operation + ": Input/output error (os error 5)")
        << name;
  }
}

TEST(DeviceOpen, PathsAreCheckedAndOpenedThroughTheSystemNode) {
  mox_test::LogRecorder log;
  // The explicit length keeps the embedded NUL: 8 characters before it, the NUL itself and 4 after
  // it make 13. Built from the literal alone, the string would end at "/dev/mox" and the check
  // would not be exercised.
  EXPECT_EQ(mox_test::error_text([] { Device::open(std::string("/dev/mox\0zero", 13)); }),
            "invalid device data: NUL in path");
  // The opening message is logged even though the path is then refused, and no attached message
  // follows it.
  ASSERT_EQ(log.messages(), std::vector<std::string>{"opening MOX device"});
  EXPECT_EQ(mox_test::error_text([] { Device::open("/nonexistent/mox0"); }),
            "open MOX device: No such file or directory (os error 2)");
}

TEST(DeviceInitialize, ChecksOnlyTheUpperHalfOfTheResetReply) {
  // error_text gives "no error" when nothing is thrown. The low half 0xffff is ignored as long as
  // the upper half is 0x4078; in the second reply the upper half is 0x4079, which is refused
  // whatever the low half holds.
  EXPECT_EQ(mox_test::error_text([] {
              open_emulated(mox_test::emulated_device("mailbox-reply=0x4078ffff")).initialize();
            }),
            "no error");
  EXPECT_EQ(mox_test::error_text([] {
              open_emulated(mox_test::emulated_device("mailbox-reply=0x4079020e")).initialize();
            }),
            "invalid device data: unexpected MCU reset response");
}

TEST(DeviceConfig, OffsetsAreWordAlignedInsideTheBar) {
  auto emulator = mox_test::emulated_device();
  Device device = open_emulated(emulator);
  // 0x7fffc is the last aligned word below the limit of 0x80000. The refused offsets cover one
  // rule each: 0x80000 is aligned but just past the end, and 0x2 is inside but not a multiple of
  // four. Reads and writes must give the same error.
  device.write_config(0x7fffc, 0xdeadbeef);
  EXPECT_EQ(device.read_config(0x7fffc), 0xdeadbeefu);
  for (const auto& [offset, text] :
       std::vector<std::pair<std::uint32_t, std::string>>{{0x80000, "0x80000"}, {0x2, "0x2"}}) {
    EXPECT_EQ(mox_test::error_text([&] { device.read_config(offset); }),
              "invalid device data: configuration offset " + text);
    EXPECT_EQ(mox_test::error_text([&] { device.write_config(offset, 1); }),
              "invalid device data: configuration offset " + text);
  }
}

TEST(DeviceMarks, RangeIsCheckedBeforeTheRegister) {
  Device device = open_emulated(mox_test::emulated_device());
  EXPECT_EQ(mox_test::error_text([&] { device.write_sync_mark(0x302c, 0x10000); }),
            "invalid device data: HSP mark out of range");
  // Both arguments are wrong here, which shows the order of the checks: the value 0x10000, one
  // more than sixteen bits hold, is reported first. With the value 1 the same register gets its
  // own error.
  EXPECT_EQ(mox_test::error_text([&] { device.write_sync_mark(0x3034, 0x10000); }),
            "invalid device data: HSP mark out of range");
  EXPECT_EQ(mox_test::error_text([&] { device.write_sync_mark(0x3034, 1); }),
            "invalid device data: 0x3034 is not an HSP synchronization control register");
}

TEST(DeviceMarks, WaitComparesTheLowSixteenBits) {
  auto emulator = mox_test::emulated_device();
  Device device = open_emulated(emulator);
  // The upper half 0xabcd must not disturb the comparison: the low sixteen bits are 7, so the wait
  // succeeds at its first read, even with a zero timeout.
  device.write_config(mox_driver::REG_HSP_HOST_SYNC, 0xabcd0007);
  mox_test::LogRecorder log;
  device.wait_mark(mox_driver::REG_HSP_HOST_SYNC, 7, std::chrono::seconds(0));
  // A successful wait logs two events, one at the start with the timeout and one at the end with
  // the observed mark. The size is asserted first because the lines below index both.
  ASSERT_EQ(log.events().size(), 2u);
  EXPECT_EQ(log.events()[0].message, "waiting for HSP mark");
  EXPECT_EQ(log.events()[0].fields,
            (std::vector<std::pair<std::string, std::string>>{
                {"register", "0x3030"}, {"expected", "7"}, {"timeout_ms", "0"}}));
  EXPECT_EQ(log.events()[1].fields, (std::vector<std::pair<std::string, std::string>>{
                                        {"register", "0x3030"}, {"observed", "7"}}));
  // An expected value above 0xffff never matches.
  EXPECT_EQ(mox_test::error_text([&] {
              // 0x10007 is 65543. The observed value is cut to sixteen bits but the expected one
              // is not, so the two differ although their low halves are both 7.
              device.wait_mark(mox_driver::REG_HSP_HOST_SYNC, 0x10007, std::chrono::seconds(0));
            }),
            "device timeout: HSP register 0x3030: expected 65543, observed 7");
}

TEST(DeviceMarks, ZeroTimeoutReadsOncePollsOnceThenTimesOut) {
  auto emulator = mox_test::emulated_device();
  Device device = open_emulated(emulator);
  // Opening the device may already have left entries in the trace, so the test counts only what
  // the wait adds.
  const auto loads_before = EmulatedDeviceInternal::trace(*emulator).size();
  int polls = 0;
  EXPECT_EQ(mox_test::error_text([&] {
              device.wait_mark_with(mox_driver::REG_HSP_MARK, 3, std::chrono::seconds(0),
                                    [&](Device&) { ++polls; });
            }),
            "device timeout: HSP register 0x302c: expected 3, observed 0");
  // A zero timeout still allows one register read and one call of the poll function before the
  // wait gives up, so a mark that is already set is not missed.
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(EmulatedDeviceInternal::trace(*emulator).size(), loads_before + 1);
  EXPECT_EQ(EmulatedDeviceInternal::trace(*emulator).back(), "load 0x302c 0x0");
  // A failing poll ends the wait with its own error.
  EXPECT_EQ(mox_test::error_text([&] {
              // The timeout is one second here, so the text can only come from the callback: its
              // exception leaves the wait unchanged and is not replaced by a timeout error.
              device.wait_mark_with(mox_driver::REG_HSP_MARK, 3, std::chrono::seconds(1),
                                    [](Device&) { throw DriverError::invalid("poll says no"); });
            }),
            "invalid device data: poll says no");
}

TEST(DeviceMarks, TimeoutFollowsTheNodeClock) {
  auto emulator = mox_test::emulated_device();
  Device device = open_emulated(emulator);
  // Time is taken from the emulator's clock, not the host's. The wait must last the full ten
  // seconds and may overrun by less than one millisecond, which bounds how long the last pause can
  // be.
  const auto start = emulator->now();
  EXPECT_EQ(mox_test::error_text(
                [&] { device.wait_mark(mox_driver::REG_HSP_MARK, 9, std::chrono::seconds(10)); }),
            "device timeout: HSP register 0x302c: expected 9, observed 0");
  const auto waited = emulator->now() - start;
  EXPECT_GE(waited, std::chrono::seconds(10));
  EXPECT_LT(waited, std::chrono::seconds(10) + std::chrono::milliseconds(1));
}

TEST(DeviceReplay, AppliesWritesSkipsHspRegistersAndClearsThem) {
  auto emulator = mox_test::emulated_device();
  Device device = open_emulated(emulator);
  mox_test::LogRecorder log;
  // Two of the four writes target 0x302c and 0x3030. They are skipped, so 5 and 6 do not remain
  // there, while 0x100 and 0x104 take their values. The first log event counts all four writes,
  // the second only the two skipped ones.
  device.replay_configuration(
      mox_test::configuration_image({{0x100, 1}, {0x302c, 5}, {0x104, 2}, {0x3030, 6}}));
  EXPECT_EQ(EmulatedDeviceInternal::register_value(*emulator, 0x100), 1u);
  EXPECT_EQ(EmulatedDeviceInternal::register_value(*emulator, 0x104), 2u);
  EXPECT_EQ(EmulatedDeviceInternal::register_value(*emulator, 0x302c), 0u);
  EXPECT_EQ(EmulatedDeviceInternal::register_value(*emulator, 0x3030), 0u);
  ASSERT_EQ(log.events().size(), 2u);
  EXPECT_EQ(log.events()[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"register_writes", "4"}}));
  EXPECT_EQ(log.events()[1].message, "discarded captured HSP protocol writes");
  EXPECT_EQ(log.events()[1].fields,
            (std::vector<std::pair<std::string, std::string>>{{"skipped_host_sync_writes", "2"}}));
}

TEST(DeviceReplay, EmptyImageClearsTheHspRegisters) {
  auto emulator = mox_test::emulated_device();
  Device device = open_emulated(emulator);
  // Nonzero values are stored first, because registers that were zero from the start could not
  // show that the replay clears them.
  device.write_config(0x302c, 4);
  device.write_config(0x3030, 4);
  mox_test::LogRecorder log;
  device.replay_configuration(mox_test::configuration_image());
  EXPECT_EQ(EmulatedDeviceInternal::register_value(*emulator, 0x302c), 0u);
  EXPECT_EQ(EmulatedDeviceInternal::register_value(*emulator, 0x3030), 0u);
  // The message appears even when nothing was skipped, with a count of 0. The assertion guards the
  // pointer that the next line dereferences.
  ASSERT_NE(log.find("discarded captured HSP protocol writes"), nullptr);
  EXPECT_EQ(log.find("discarded captured HSP protocol writes")->fields[0].second, "0");
}

TEST(DeviceReplay, MalformedImages) {
  auto image = mox_test::configuration_image({{0x100, 1}});
  // An image without writes is 12 bytes long and keeps its write count at offset 8. Setting that
  // byte to 1 makes the count disagree with the length.
  auto short_count = mox_test::configuration_image();
  short_count[8] = 1;  // 12 bytes claiming one write
  auto bad_magic = image;
  // Changes one byte of the leading magic and leaves the length right, so this case gets the
  // general error and not the one about size. The image cut to 11 bytes, too short for the header,
  // gets the general error too.
  bad_magic[6] = '2';
  auto long_image = image;
  long_image.push_back(0);
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {{}, "bad configuration image"},
      {std::vector<std::uint8_t>(image.begin(), image.begin() + 11), "bad configuration image"},
      {bad_magic, "bad configuration image"},
      {short_count, "bad configuration image size"},
      {long_image, "bad configuration image size"},
  };
  for (const auto& [bytes, text] : cases) {
    Device device = open_emulated(mox_test::emulated_device());
    EXPECT_EQ(mox_test::error_text([&] { device.replay_configuration(bytes); }),
              "invalid device data: " + text);
  }
}

TEST(DeviceReplay, InvalidOffsetStopsTheReplayAfterEarlierWrites) {
  auto emulator = mox_test::emulated_device();
  Device device = open_emulated(emulator);
  // Writes are applied one at a time and not checked in advance. 0x100 already holds 7 when
  // 0x80000 is refused, nothing is rolled back, and the later write to 0x104 is not reached.
  EXPECT_EQ(mox_test::error_text([&] {
              device.replay_configuration(
                  mox_test::configuration_image({{0x100, 7}, {0x80000, 1}, {0x104, 8}}));
            }),
            "invalid device data: configuration offset 0x80000");
  EXPECT_EQ(EmulatedDeviceInternal::register_value(*emulator, 0x100), 7u);
  EXPECT_EQ(EmulatedDeviceInternal::register_value(*emulator, 0x104), 0u);
}

TEST(HostBuffers, ZeroFilledAttachedForTheAttachmentsLife) {
  auto emulator = mox_test::emulated_device();
  Device device = open_emulated(emulator);
  // 10000 is not a multiple of the usual 4096-byte page, and the attachment must still report the
  // exact size, not a rounded one.
  auto buffer = mox_driver::HostBuffer::create(10000);
  EXPECT_TRUE(std::all_of(buffer.bytes().begin(), buffer.bytes().end(),
                          [](std::uint8_t b) { return b == 0; }));
  {
    // The inner block ends the attachment while the buffer is still alive, and its destructor does
    // the detach that the check after the block looks for.
    mox_driver::BufferAttachment attachment(device, 4, buffer.data(), buffer.size());
    ASSERT_EQ(EmulatedDeviceInternal::attached(*emulator).size(), 1u);
    EXPECT_EQ(EmulatedDeviceInternal::attached(*emulator).at(4).size, 10000u);
    EXPECT_EQ(EmulatedDeviceInternal::attached(*emulator).at(4).address,
              reinterpret_cast<std::uintptr_t>(buffer.data()));
  }
  EXPECT_TRUE(EmulatedDeviceInternal::attached(*emulator).empty());
  EXPECT_EQ(mox_test::error_text([&] { device.attach_buffer(1, buffer.data(), 0); }),
            "invalid device data: empty host buffer");
  // 0x100000000 is one more than a 32-bit size can hold. The real buffer has only 10000 bytes, so
  // the refusal has to depend on the size argument alone.
  EXPECT_EQ(mox_test::error_text([&] { device.attach_buffer(1, buffer.data(), 0x100000000); }),
            "invalid device data: host buffer too large");
  EXPECT_EQ(mox_test::error_text([] { mox_driver::HostBuffer::create(0); }),
            "allocate pinned host buffer: Invalid argument (os error 22)");
}

// The device may read any page of an attached buffer at once: every page is in
// memory when the buffer is made, for sizes that end inside a huge page too.
TEST(HostBuffers, EveryPageResidentAtCreation) {
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  // The sizes are one whole page, three pages plus one byte, and twenty 2 MiB huge pages plus
  // 0x42000 bytes, so the last one ends inside its twenty-first huge page.
  for (const std::uint64_t size : {page, 3 * page + 1, std::uint64_t{0x2842000}}) {
    const auto buffer = mox_driver::HostBuffer::create(size);
    // mincore writes one status byte per page, so the count is rounded up: 3 * page + 1 bytes need
    // four entries.
    std::vector<unsigned char> resident((size + page - 1) / page);
    // Residency has to be measured before the contents are read, since reading would itself bring
    // missing pages into memory and hide the failure.
    ASSERT_EQ(mincore(buffer.data(), size, resident.data()), 0);
    EXPECT_TRUE(std::all_of(resident.begin(), resident.end(), [](unsigned char r) {
      // Only the lowest bit tells whether the page is resident; the other bits carry no promised
      // meaning.
      return r & 1;
    })) << size;
    EXPECT_TRUE(std::all_of(buffer.bytes().begin(), buffer.bytes().end(), [](std::uint8_t b) {
      return b == 0;
    })) << size;
  }
}

// A node that runs out of memory on a detach: detaching, which release paths call
// from destructors, must still never throw (a throw there ends the process).
class FailingNode final : public mox_driver::DeviceNode {
 public:
  int request(std::uint64_t number, std::uintptr_t) override {
    // Other requests succeed, so opening and attaching work and the failure appears only at the
    // detach. std::bad_alloc is not the driver's own error type, so a handler for DriverError
    // alone would let it escape.
    if (number == mox_driver::request::DETACH_HOST_BUFFER) throw std::bad_alloc();
    return 0;
  }
  std::uint32_t load(std::uint32_t) override { return 0; }
  void store(std::uint32_t, std::uint32_t) override {}
  void fence() override {}
  std::chrono::nanoseconds now() override { return {}; }
  void pause(std::chrono::microseconds) override {}
  const char* pending_interrupt() override { return nullptr; }
};

TEST(DeviceBuffers, DetachNeverThrowsWhateverTheNodeDoes) {
  Device device = Device::open("failing", std::make_unique<FailingNode>());
  // Checks the declaration at compile time without calling the function; the next line makes the
  // real call, in which the node throws.
  static_assert(noexcept(device.detach_buffer(0)));
  device.detach_buffer(3);  // would terminate the test if anything escaped
  // Declared outside the block so that it outlives the attachment, whose destructor goes through
  // the same failing detach.
  std::uint8_t byte = 0;
  { mox_driver::BufferAttachment attachment(device, 4, &byte, 1); }
  SUCCEED();
}

}  // namespace
