/*
 * Checks the emulated device through the driver and, where finer control is needed, by direct
 * stores, loads and requests. A Bench opens and initializes a driver Device in its constructor, so
 * a fault set for those steps is thrown from the constructor itself. Option strings choose the
 * behaviour, and EmulatedDeviceInternal gives access to the results: trace, injected faults,
 * registers, installed tiles. Time is virtual and moves through pause() or a driver wait. Trace
 * positions in the tests build on the eight lines that opening and initializing leave.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/loader.hpp>
#include <mox_driver/registers.hpp>
#include <mox_emulator/bootloader_elf.hpp>
#include <mox_emulator/emulated_device.hpp>

#include "blocked_signal.hpp"
#include "device_fixture.hpp"
#include "emulated_app.hpp"
#include "emulated_device_internal.hpp"
#include "error_text.hpp"

namespace {

using mox_emulator::EmulatedDeviceInternal;

using namespace mox_driver;
using mox_emulator::EmulatedDevice;
using mox_emulator::Options;
using mox_emulator_test::Bench;

// Gives a device to which the driver has sent nothing yet, for tests that need an empty trace or a
// device that outlives a failed open.
std::shared_ptr<EmulatedDevice> model(const std::string& options = "") {
  return mox_test::emulated_device(options);
}

TEST(EmulatedDevice, StartsWithLoadingBitsAndOperationalExchangeBlocks) {
  const auto device = model();
  EXPECT_EQ(EmulatedDeviceInternal::register_value(*device, REG_CCSR) & CCSR_LOADING_BITS,
            CCSR_LOADING_BITS);
  // Eight neighbouring blocks share one control argument, as i >> 3 drops the low three bits:
  // blocks 0 to 7 expect control(0), blocks 8 to 15 expect control(1).
  for (std::uint32_t i = 0; i < xb::INSTANCES; ++i) {
    EXPECT_EQ(EmulatedDeviceInternal::register_value(*device, xb::address(i)), xb::control(i >> 3))
        << i;
  }
  EXPECT_EQ(EmulatedDeviceInternal::register_value(*device, REG_HSP_MARK), 0u);
  EXPECT_EQ(EmulatedDeviceInternal::register_value(*device, REG_HSP_HOST_SYNC), 0u);
}

TEST(EmulatedDevice, TracesOpenInitializeAttachAndMarks) {
  Bench bench;
  std::vector<std::uint8_t> memory(4096);
  // These five calls leave six lines after the eight from the Bench, because write_sync_mark
  // stores its register and then loads it again.
  bench.device.write_config(REG_HOST_BUFFER_SETUP, HOST_BUFFER_SETUP_VALUE);
  bench.device.attach_buffer(3, memory.data(), memory.size());
  bench.device.detach_buffer(3);
  bench.device.write_sync_mark(REG_HSP_HOST_SYNC, 1);
  bench.device.write_config(0x7fffc, 0xABC);
  EXPECT_EQ(EmulatedDeviceInternal::trace(*bench.model),
            (std::vector<std::string>{
                "request 0xc008ed0a 0x0",
                "request 0xc008ed0e 0x0",
                "request 0xed22 0x0",
                "request 0xc008ed1f 0x4078020e 0x0 0x0 0x0 0x0",
                "request 0xed23 0x0",
                "request 0xed24 0x0",
                "request 0x4004ed2d 0x0",
                "request 0x4008ed2f value=0x0",
                "store 0x3044 0x800",
                "request 0xc008ed0b index=3 size=4096",
                "request 0xc008ed0c 0x3",
                "store 0x3030 0x1",
                "load 0x3030 0x1",
                "store 0x7fffc 0xabc",
            }));
  EXPECT_TRUE(EmulatedDeviceInternal::attached(*bench.model).empty());
}

TEST(EmulatedDevice, TraceFileHoldsTheSameLines) {
  const auto path = std::filesystem::path(testing::TempDir()) / "emulator-trace.txt";
  std::vector<std::string> lines;
  {
    Bench bench("trace=" + path.string());
    lines = EmulatedDeviceInternal::trace(*bench.model);
    // Written as it goes: readable while the device still exists.
    std::ifstream in(path);
    std::vector<std::string> read;
    for (std::string line; std::getline(in, line);) read.push_back(line);
    EXPECT_EQ(read, lines);
  }
  // Rules out a pass on two empty lists, which would also compare equal above.
  EXPECT_EQ(lines.size(), 8u);
}

TEST(EmulatedDevice, UnknownRequestFailsWithEnottyAndIsTraced) {
  const auto device = model();
  auto node = device->node();
  // No driver Device is opened, so this is the sole request, and both the last trace line and
  // entry 0 below belong to it.
  EXPECT_EQ(node->request(0xc008ed99, 7), ENOTTY);
  EXPECT_EQ(EmulatedDeviceInternal::trace(*device).back(), "request 0xc008ed99 0x7 refused=ENOTTY");
  ASSERT_EQ(EmulatedDeviceInternal::requests(*device).size(), 1u);
  EXPECT_EQ(EmulatedDeviceInternal::requests(*device)[0].result, ENOTTY);
}

TEST(EmulatedDevice, MailboxReplyOptionFailsTheResetCheck) {
  // The pair separates the halves of the reply: 0x4078ffff passes with its low 16 bits all set,
  // while 0x4079020e fails for an upper half one higher. Comparing the whole word in the driver
  // would break the first line.
  EXPECT_EQ(mox_test::error_text([] { Bench bench("mailbox-reply=0x4078ffff"); }), "no error");
  EXPECT_EQ(mox_test::error_text([] { Bench bench("mailbox-reply=0x4079020e"); }),
            "invalid device data: unexpected MCU reset response");
}

TEST(EmulatedDevice, FailRequestRefusesThatRequestWithEio) {
  // Each of these is refused inside open or initialize, so the Bench constructor throws. The
  // second string is the prefix that the driver puts before the system's text for errno 5.
  const std::pair<const char*, const char*> cases[] = {
      {"attach", "attach MOX: "},
      {"set-id", "set MOX ID: "},
      {"stop-monitoring", "stop monitoring: "},
      {"mailbox", "MCU mailbox transaction: "},
      {"start-monitoring", "start monitoring: "},
      {"accumulate-errors", "accumulate errors: "},
      {"notify-reset", "notify reset: "},
      {"set-secondary-id", "set secondary MOX ID: "},
  };
  for (const auto& [name, operation] : cases) {
    const auto text =
        mox_test::error_text([&] { Bench bench(std::string("fail-request=") + name); });
    EXPECT_EQ(text, std::string(operation) + "Input/output error (os error 5)") << name;
  }
  Bench bench("fail-request=detach-all");
  EXPECT_EQ(mox_test::error_text([&] { bench.device.detach_all_buffers(); }),
            "detach all host buffers: Input/output error (os error 5)");
  EXPECT_NE(EmulatedDeviceInternal::trace(*bench.model).back().find("refused=EIO"),
            std::string::npos);
}

// A swarm rate of 1 fires at the first site of its kind, with the error of that kind,
// and the device records what fired.
TEST(EmulatedDevice, SwarmRateOfOneFiresAtTheFirstSite) {
  struct Case {
    const char* options;
    const char* error;
    const char* fault;
    const char* detail;
  };
  const Case cases[] = {
      {"fail-request-rate=1", "attach MOX: Input/output error (os error 5)", "fail-request",
       "attach"},
      {"mailbox-reply-rate=1", "invalid device data: unexpected MCU reset response",
       "mailbox-reply", "reset"},
  };
  for (const auto& c : cases) {
    // The model is held outside any Bench: if open or initialize threw inside a Bench constructor,
    // its members would be destroyed and the injected list could no longer be read.
    auto device = model(c.options);
    EXPECT_EQ(mox_test::error_text([&] {
                auto opened = Device::open(std::string("emu:") + c.options, device->node());
                opened.initialize();
              }),
              c.error)
        << c.options;
    ASSERT_EQ(EmulatedDeviceInternal::injected(*device).size(), 1u) << c.options;
    EXPECT_EQ(EmulatedDeviceInternal::injected(*device)[0].fault, c.fault);
    EXPECT_EQ(EmulatedDeviceInternal::injected(*device)[0].detail, c.detail);
    // Traced just before the request it hit, the last line.
    EXPECT_EQ(EmulatedDeviceInternal::injected(*device)[0].at,
              EmulatedDeviceInternal::trace(*device).size() - 1)
        << c.options;
    // The at field is the trace index of the request that was hit, with the inject line one before
    // it. In a trace of just those two lines, size is 2, at is 1 and the inject line has index 0.
    EXPECT_EQ(
        EmulatedDeviceInternal::trace(*device)[EmulatedDeviceInternal::injected(*device)[0].at - 1],
        fmt::format("inject {} {}", c.fault, c.detail));
  }
}

// Drawn at each site from the seed's fault stream: about one in N fires, the same
// ones for the same seed, each recorded in order.
TEST(EmulatedDevice, SwarmRateFiresAboutOneInNAndReplays) {
  // Makes 600 attach attempts and returns the buffer indices of the refused ones. Since i % 16
  // wraps, attempts 5 and 21 both record 5, so runs are compared by their sequence of indices and
  // not by attempt number.
  const auto refused = [](const std::string& options) {
    Bench bench(options);
    std::vector<std::uint8_t> memory(64);
    std::vector<std::uint32_t> indices;
    for (std::uint32_t i = 0; i < 600; ++i) {
      bench.device.write_config(REG_HOST_BUFFER_SETUP, HOST_BUFFER_SETUP_VALUE);
      try {
        bench.device.attach_buffer(i % 16, memory.data(), memory.size());
      } catch (const DriverError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "attach host buffer: Cannot allocate memory (os error 12)");
        indices.push_back(i % 16);
      }
    }
    EXPECT_EQ(EmulatedDeviceInternal::injected(*bench.model).size(), indices.size());
    for (std::size_t k = 0; k < indices.size(); ++k) {
      EXPECT_EQ(EmulatedDeviceInternal::injected(*bench.model)[k].fault, "refuse-attach");
      EXPECT_EQ(EmulatedDeviceInternal::injected(*bench.model)[k].detail,
                std::to_string(indices[k]));
      // Positions must rise strictly, which also rules out two records for the same request.
      if (k > 0) {
        EXPECT_GT(EmulatedDeviceInternal::injected(*bench.model)[k].at,
                  EmulatedDeviceInternal::injected(*bench.model)[k - 1].at);
      }
    }
    return indices;
  };
  const auto first = refused("seed=5,refuse-attach-rate=3");
  // One in 3 of 600 attempts gives about 200, and the bounds leave 50 to either side. The seed is
  // fixed, so the count repeats from run to run.
  EXPECT_GT(first.size(), 150u);
  EXPECT_LT(first.size(), 250u);
  EXPECT_EQ(refused("seed=5,refuse-attach-rate=3"), first);
  EXPECT_NE(refused("seed=6,refuse-attach-rate=3"), first);
  EXPECT_TRUE(refused("seed=5").empty());
}

TEST(EmulatedDevice, RefuseAttachCountsAttachRequestsFromOne) {
  Bench bench("refuse-attach=2");
  std::vector<std::uint8_t> memory(64);
  const auto attach = [&](std::uint32_t index) {
    bench.device.write_config(REG_HOST_BUFFER_SETUP, HOST_BUFFER_SETUP_VALUE);
    bench.device.attach_buffer(index, memory.data(), memory.size());
  };
  attach(0);
  EXPECT_EQ(mox_test::error_text([&] { attach(1); }),
            "attach host buffer: Cannot allocate memory (os error 12)");
  attach(2);
  EXPECT_EQ(EmulatedDeviceInternal::attached(*bench.model).size(), 2u);
  EXPECT_TRUE(EmulatedDeviceInternal::attached(*bench.model).contains(0));
  EXPECT_TRUE(EmulatedDeviceInternal::attached(*bench.model).contains(2));
  // Each attach takes two trace lines, its setup store and its request. Counting from the end, the
  // attach of index 2 is last, its store comes before it, and the refused attach of index 1 is
  // third.
  EXPECT_EQ(EmulatedDeviceInternal::trace(
                *bench.model)[EmulatedDeviceInternal::trace(*bench.model).size() - 3],
            "request 0xc008ed0b index=1 size=64 refused=ENOMEM");
}

// The autoloader finishes `latency-us` virtual microseconds after its start.
TEST(EmulatedDevice, AutoloaderClearsBusyAfterItsLatency) {
  Bench bench("latency-us=500");
  const auto& device = bench.model;
  auto* node = device.get();  // stores and loads straight to the initialized device
  node->store(REG_AUTOLOADER_CONTROL, 0);
  // 256 words of four bytes make the 1024 that the size store announces as 1u << 10. Word w holds
  // w * 3, so byte 4, the low byte of word 1 in little-endian order, reads back as 3.
  for (std::uint32_t w = 0; w < 256; ++w) node->store(REG_AUTOLOADER_DATA, w * 3);
  node->store(REG_AUTOLOADER_SIZE, (1u << 10) | 0x2000000);
  node->store(REG_AUTOLOADER_CONTROL, 0x3f | 0x100100);
  EXPECT_TRUE(node->load(REG_AUTOLOADER_CONTROL) & AUTOLOADER_BUSY);
  // 499 microseconds and then 1 more bracket the configured 500, so neither an early nor a late
  // finish passes.
  node->pause(std::chrono::microseconds(499));
  EXPECT_TRUE(node->load(REG_AUTOLOADER_CONTROL) & AUTOLOADER_BUSY);
  node->pause(std::chrono::microseconds(1));
  EXPECT_FALSE(node->load(REG_AUTOLOADER_CONTROL) & AUTOLOADER_BUSY);
  ASSERT_EQ(EmulatedDeviceInternal::bootloader(*device).size(), 1024u);
  EXPECT_EQ(EmulatedDeviceInternal::bootloader(*device)[4], 3);
  // The second start is the replication over the tiles. It puts 127 into the field shifted by 9
  // and 128 tiles count as installed, so that field carries the number of tiles minus one.
  node->store(REG_AUTOLOADER_SIZE, 1 | 0x209c000);
  node->store(REG_AUTOLOADER_CONTROL, 0x3f | (127u << 9) | 0x100);
  node->pause(std::chrono::microseconds(500));
  EXPECT_FALSE(node->load(REG_AUTOLOADER_CONTROL) & AUTOLOADER_BUSY);
  EXPECT_EQ(EmulatedDeviceInternal::installed_tiles(*device), 128u);
  EXPECT_TRUE(EmulatedDeviceInternal::faults(*device).empty());
}

TEST(EmulatedDevice, AutoloaderWordCountMismatchIsAFaultThatStaysBusy) {
  Bench bench;
  const auto& device = bench.model;
  // 200 words are 800 bytes, short of the 1024 bytes, or 256 words, that the size store declares.
  for (std::uint32_t w = 0; w < 200; ++w) device->store(REG_AUTOLOADER_DATA, w);
  device->store(REG_AUTOLOADER_SIZE, (1u << 10) | 0x2000000);
  device->store(REG_AUTOLOADER_CONTROL, 0x3f | 0x100100);
  device->pause(std::chrono::seconds(3));
  EXPECT_TRUE(device->load(REG_AUTOLOADER_CONTROL) & AUTOLOADER_BUSY);
  ASSERT_EQ(EmulatedDeviceInternal::faults(*device).size(), 1u);
  // Eight lines from the Bench, 200 data stores, then the size and control stores fill indices 0
  // to 209. The fault line at 210 directly follows the start that caused it.
  EXPECT_EQ(EmulatedDeviceInternal::trace(*device)[8 + 202],
            "fault " + EmulatedDeviceInternal::faults(*device)[0]);
  EXPECT_NE(EmulatedDeviceInternal::faults(*device)[0].find("200 queued words"), std::string::npos);
}

TEST(EmulatedDevice, InstallationRunsAgainstTheDriverLoader) {
  Bench bench;
  Loader loader(bench.device, mox_emulator::sample_bootloader_elf(2048));
  // The driver's loader replaces the hand-written stores used above, so its register sequence is
  // checked against what the model accepts.
  loader.install_bootloader(2048);
  EXPECT_EQ(EmulatedDeviceInternal::installed_tiles(*bench.model), 2048u);
  EXPECT_EQ(EmulatedDeviceInternal::bootloader(*bench.model),
            std::vector<std::uint8_t>(loader.bootloader().begin(), loader.bootloader().end()));
  EXPECT_TRUE(EmulatedDeviceInternal::faults(*bench.model).empty());
}

TEST(EmulatedDevice, AutoloaderBusyFromTheKthStart) {
  // An installation starts the autoloader twice, so k = 1 blocks the first start and k = 2 the
  // second. The driver reports both with the same text.
  for (const int k : {1, 2}) {
    Bench bench("autoloader-busy=" + std::to_string(k));
    Loader loader(bench.device, mox_emulator::sample_bootloader_elf(1024));
    const auto before = bench.model->now();
    EXPECT_EQ(mox_test::error_text([&] { loader.install_bootloader(64); }),
              "device timeout: hardware autoloader")
        << k;
    // The 2 s wait ran on the virtual clock.
    EXPECT_GE(bench.model->now() - before, std::chrono::seconds(2));
    // The limit leaves room for one or two full 2 s waits, but not for three.
    EXPECT_LT(bench.model->now() - before, std::chrono::seconds(5));
  }
}

TEST(EmulatedDevice, MarksOutsideLoadingAreAnsweredAfterTheLatency) {
  Bench bench("latency-us=1000");
  // With 1000 us of latency the read right after set_mark still sees 1; the 5 ms wait then spans
  // the moment when the device clears it.
  bench.device.set_mark(1);
  EXPECT_EQ(bench.device.read_config(REG_HSP_MARK), 1u);
  bench.device.wait_mark(REG_HSP_MARK, 0, std::chrono::milliseconds(5));
  bench.device.write_sync_mark(REG_HSP_HOST_SYNC, 1);
  bench.device.wait_mark(REG_HSP_HOST_SYNC, 0, std::chrono::milliseconds(5));
  EXPECT_EQ(EmulatedDeviceInternal::acknowledgements(*bench.model), 1u);
}

TEST(EmulatedDevice, StuckSyncNeverClearsTheNthAcknowledgement) {
  Bench bench("stuck-sync=2");
  bench.device.write_sync_mark(REG_HSP_HOST_SYNC, 1);
  // The first acknowledgement must still arrive, which shows that the option counts. The second
  // mark stays at 1, the observed value in the timeout text.
  bench.device.wait_mark(REG_HSP_HOST_SYNC, 0, std::chrono::seconds(1));
  bench.device.write_sync_mark(REG_HSP_HOST_SYNC, 1);
  EXPECT_EQ(mox_test::error_text(
                [&] { bench.device.wait_mark(REG_HSP_HOST_SYNC, 0, std::chrono::seconds(10)); }),
            "device timeout: HSP register 0x3030: expected 0, observed 1");
}

TEST(EmulatedDevice, OnlyTheSignalsOfItsOptionsReachTheEmulatedProcess) {
  // A real signal pending in the test process, and what the driver is told.
  struct Case {
    std::string options;
    std::uint64_t quiet_checks;  // polls and checks that report nothing before the signal
    const char* reported;
  };
  // The number after @ is the round that reports, counting from 1: SIGTERM@3 leaves two quiet
  // rounds, SIGINT@2 one. Without a number the first round reports. In the last row the real
  // SIGINT is already pending and comes ahead of the SIGTERM set for round 9.
  const std::vector<Case> cases = {
      {"", ~std::uint64_t{0}, nullptr},    {"interrupt=SIGTERM@3", 2, "SIGTERM"},
      {"interrupt=SIGINT@2", 1, "SIGINT"}, {"interrupt=SIGHUP", 0, "SIGHUP"},
      {"real-signals", 0, "SIGINT"},       {"real-signals,interrupt=SIGTERM@9", 0, "SIGINT"},
  };
  // The signal has to stay blocked for the whole loop: an unblocked SIGINT would by default end
  // the test process instead of staying pending.
  const mox_test::BlockedSignal blocked(SIGINT);
  blocked.make_pending();
  for (const auto& c : cases) {
    Bench bench(c.options);
    // The cap of 5 keeps the first row finite, as its quiet count is the largest 64-bit value; the
    // other rows lie below the cap.
    for (std::uint64_t check = 0; check < std::min<std::uint64_t>(c.quiet_checks, 5); ++check) {
      (void)bench.device.read_config(REG_HSP_MARK);  // one poll, then the question
      EXPECT_NO_THROW(bench.device.throw_if_interrupted()) << c.options << " check " << check;
    }
    (void)bench.device.read_config(REG_HSP_MARK);
    if (c.reported == nullptr) {
      EXPECT_FALSE(EmulatedDeviceInternal::reported_signal(*bench.model)) << c.options;
      continue;
    }
    for (int again = 0; again < 2; ++again) {  // a pending signal stays pending
      EXPECT_EQ(mox_test::error_text([&] { bench.device.throw_if_interrupted(); }),
                std::string("interrupted by signal ") + c.reported)
          << c.options;
    }
    EXPECT_EQ(EmulatedDeviceInternal::reported_signal(*bench.model), c.reported) << c.options;
  }
}

TEST(EmulatedDevice, ADrawnSignalBecomesPendingAtItsMoment) {
  using namespace std::chrono_literals;
  {
    // At a virtual time: it arrives in the pause that reaches it.
    Bench bench("interrupt=SIGTERM@250us");
    // Two pauses bring the clock 200 us on, short of 250; the third reaches 300 and passes the
    // moment.
    for (int pause = 0; pause < 2; ++pause) {
      bench.model->pause(100us);
      EXPECT_NO_THROW(bench.device.throw_if_interrupted()) << "pause " << pause;
    }
    bench.model->pause(100us);
    EXPECT_EQ(mox_test::error_text([&] { bench.device.throw_if_interrupted(); }),
              "interrupted by signal SIGTERM");
  }
  // With the device's N-th answer: the installation's two autoloader starts each
  // finish with one. Pending with the first, the replication is never started; with
  // the second, the installation ends before the host asks.
  struct Case {
    const char* options;
    const char* installation;  // its error, or "no error"
    std::uint32_t installed_tiles;
    bool pending_after;
  };
  // Just two answers occur here, so answer3 is not reached: the installation completes and nothing
  // is pending afterwards.
  const Case cases[] = {
      {"interrupt=SIGHUP@answer1", "interrupted by signal SIGHUP", 0, true},
      {"interrupt=SIGHUP@answer2", "no error", 64, true},
      {"interrupt=SIGHUP@answer3", "no error", 64, false},
  };
  for (const auto& c : cases) {
    Bench bench(c.options);
    Loader loader(bench.device, mox_emulator::sample_bootloader_elf());
    EXPECT_EQ(mox_test::error_text([&] { loader.install_bootloader(64); }), c.installation)
        << c.options;
    EXPECT_EQ(EmulatedDeviceInternal::installed_tiles(*bench.model), c.installed_tiles)
        << c.options;
    // For answer1 this reports the same signal a second time, for answer2 it is the first report.
    EXPECT_EQ(mox_test::error_text([&] { bench.device.throw_if_interrupted(); }),
              c.pending_after ? "interrupted by signal SIGHUP" : "no error")
        << c.options;
    EXPECT_TRUE(EmulatedDeviceInternal::faults(*bench.model).empty()) << c.options;
  }
}

}  // namespace
