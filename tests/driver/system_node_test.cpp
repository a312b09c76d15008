// The system device node, with a regular file of the configuration region's size
// standing in for the device file: the shared mapping carries 32-bit loads and stores
// both ways, and a control request the file refuses is the driver's error, named.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mox_driver/device.hpp>
#include <mox_driver/device_node.hpp>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/registers.hpp>

#include "error_text.hpp"
#include "run_cli.hpp"

namespace {

using mox_driver::CONFIG_BAR_SIZE;
using mox_driver::Device;
using mox_driver::DriverError;

// A file of the configuration region's size, all zero, and its descriptor for
// reading and writing it beside the node's mapping.
struct StandIn {
  mox_test::TempDir dir;
  std::string path = (dir / "mox0").string();
  int fd = -1;

  StandIn() {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(CONFIG_BAR_SIZE)) != 0) {
      ADD_FAILURE() << "stand-in file: " << std::strerror(errno);
    }
  }
  ~StandIn() { ::close(fd); }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::array<std::uint8_t, 4> bytes_at(std::uint32_t offset) const {
    std::array<std::uint8_t, 4> bytes{};
    EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), offset), 4);
    return bytes;
  }
  void write_at(std::uint32_t offset, std::array<std::uint8_t, 4> bytes) const {
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), 4);
  }
};

struct Word {
  std::uint32_t offset;
  std::uint32_t value;
  std::array<std::uint8_t, 4> little_endian;
};

// The first and last words of the region, and words between whose bytes all differ.
const Word kWords[] = {
    {0x0, 0x01020304, {0x04, 0x03, 0x02, 0x01}},
    {0x7fffc, 0xdeadbeef, {0xef, 0xbe, 0xad, 0xde}},
    {0x1004, 0x80000001, {0x01, 0x00, 0x00, 0x80}},
    {0x40010, 0xffffffff, {0xff, 0xff, 0xff, 0xff}},
};

TEST(SystemNode, StoresReachTheFileAsLittleEndianWords) {
  StandIn file;
  auto node = mox_driver::open_node(file.path);
  for (const auto& word : kWords) node->store(word.offset, word.value);
  node->fence();
  for (const auto& word : kWords) {
    EXPECT_EQ(file.bytes_at(word.offset), word.little_endian) << std::hex << word.offset;
    EXPECT_EQ(node->load(word.offset), word.value) << std::hex << word.offset;
  }
  // A store touches its own four bytes only.
  EXPECT_EQ(file.bytes_at(0x1000), (std::array<std::uint8_t, 4>{}));
  EXPECT_EQ(file.bytes_at(0x1008), (std::array<std::uint8_t, 4>{}));
}

TEST(SystemNode, LoadsSeeWhatTheOtherSideWrote) {
  StandIn file;
  auto node = mox_driver::open_node(file.path);
  for (const auto& word : kWords) {
    EXPECT_EQ(node->load(word.offset), 0u);
    file.write_at(word.offset, word.little_endian);
    EXPECT_EQ(node->load(word.offset), word.value) << std::hex << word.offset;
  }
}

TEST(SystemNode, ARequestTheFileRefusesIsItsOsError) {
  StandIn file;
  auto node = mox_driver::open_node(file.path);
  EXPECT_EQ(node->request(mox_driver::request::ATTACH, 0), ENOTTY);
  std::uint64_t argument = 0;
  EXPECT_EQ(node->request(mox_driver::request::SET_SECONDARY_ID,
                          reinterpret_cast<std::uintptr_t>(&argument)),
            ENOTTY);
}

TEST(SystemNode, OpeningAFileThatIsNoDeviceFailsAtItsFirstRequestNamed) {
  StandIn file;
  try {
    Device::open(file.path);
    ADD_FAILURE() << "opened a regular file as a device";
  } catch (const DriverError& error) {
    EXPECT_EQ(error.kind(), DriverError::Kind::Io);
    EXPECT_EQ(error.os_error(), ENOTTY);
    EXPECT_STREQ(error.what(), "attach MOX: Inappropriate ioctl for device (os error 25)");
  }
}

TEST(SystemNode, PathsThatCannotBeOpenedOrMappedNameTheStep) {
  mox_test::TempDir dir;
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.path().string(), "open MOX device: Is a directory (os error 21)"},
      {(dir / "missing").string(), "open MOX device: No such file or directory (os error 2)"},
      {"/dev/null", "map configuration BAR: No such device (os error 19)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mox_test::error_text([&] { mox_driver::open_node(c.path); }), c.error) << c.path;
  }
}

}  // namespace
