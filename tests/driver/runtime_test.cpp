// The runtime facade: opening, loading with the package's configuration writes,
// and its one error kind around driver errors.
#include <gtest/gtest.h>

#include <mox_driver/driver_error.hpp>
#include <mox_emulator/bootloader_elf.hpp>
#include <mox_runtime/runtime.hpp>
#include <mox_runtime/runtime_error.hpp>

#include "device_fixture.hpp"
#include "emulated_device_internal.hpp"

namespace {

using mox_emulator::EmulatedDeviceInternal;

using mox_runtime::Runtime;

// Device paths "runtime-test:" open the emulated device held here, so the test can
// look at it after the runtime is gone.
std::shared_ptr<mox_emulator::EmulatedDevice> current;

// Each test starts with a fresh emulated device. The opener reads `current` when a path is opened,
// not when it is registered, so it hands out the node of the running test's device.
class RuntimeTest : public testing::Test {
 protected:
  void SetUp() override {
    current = mox_test::emulated_device();
    mox_driver::register_node_opener("runtime-test:",
                                     [](const std::string&) { return current->node(); });
  }
  // From here until the next SetUp `current` is null, so a "runtime-test:" path can only be opened
  // inside a test body.
  void TearDown() override { current.reset(); }
};

// The display text and the chain below it.
std::vector<std::string> chain_of(const std::function<void()>& action) {
  // Stays empty when the action does not throw, so comparing it with an expected chain also
  // catches a missing error.
  std::vector<std::string> chain;
  try {
    action();
  } catch (const std::exception& error) {
    // Adds the outermost text first, then recurses into the nested cause. The recursion ends by
    // itself, because rethrow_if_nested does nothing for an exception that carries no cause.
    // Errors are caught by reference, since a sliced copy would lose the nested part.
    std::function<void(const std::exception&)> walk = [&](const std::exception& e) {
      chain.emplace_back(e.what());
      try {
        std::rethrow_if_nested(e);
      } catch (const std::exception& cause) {
        walk(cause);
      }
    };
    walk(error);
  }
  return chain;
}

TEST_F(RuntimeTest, OpenReplaysTheConfigurationAndFailuresReleaseTheDevice) {
  {
    auto runtime = Runtime::open("runtime-test:", mox_test::configuration_image({{0x120, 5}}));
    EXPECT_EQ(EmulatedDeviceInternal::register_value(*current, 0x120), 5u);
  }
  EXPECT_EQ(current.use_count(), 1) << "the node is released with the runtime";

  auto bad = mox_test::configuration_image();
  // Spoiling the first byte makes the image unacceptable while the device itself can still be
  // opened.
  bad[0] = 'N';
  EXPECT_EQ(chain_of([&] { Runtime::open("runtime-test:", bad); }),
            (std::vector<std::string>{"driver error: invalid device data: bad configuration image",
                                      "invalid device data: bad configuration image"}));
  EXPECT_EQ(current.use_count(), 1) << "a failed open releases the device";
  // This path lacks the registered prefix and does not exist. The chain has three levels: the
  // runtime's text, the driver's text with the step it was at, and the bare system error.
  EXPECT_EQ(chain_of([] { Runtime::open("/nonexistent/mox", mox_test::configuration_image()); }),
            (std::vector<std::string>{
                "driver error: open MOX device: No such file or directory (os error 2)",
                "open MOX device: No such file or directory (os error 2)",
                "No such file or directory (os error 2)"}));
}

TEST_F(RuntimeTest, LoadAppliesTheConfigurationWritesAfterLoading) {
  auto runtime = Runtime::open("runtime-test:", mox_test::configuration_image());
  auto app = mox_test::loadable_application(64, 32);
  app.device_config_writes = {{0x200, 1}, {0x204, 2}};
  runtime.load(app, mox_emulator::sample_bootloader_elf(), 0);
  EXPECT_EQ(EmulatedDeviceInternal::register_value(*current, 0x200), 1u);
  EXPECT_EQ(EmulatedDeviceInternal::register_value(*current, 0x204), 2u);
  const auto& trace = EmulatedDeviceInternal::trace(*current);
  const auto write = std::find(trace.begin(), trace.end(), "store 0x200 0x1");
  // The search runs backwards to find the last mark. rend() - last_mark is that mark's index plus
  // one: a mark at index 9 gives 10, so the write has to be at index 11 or later.
  const auto last_mark = std::find(trace.rbegin(), trace.rend(), "store 0x302c 0x1");
  ASSERT_NE(write, trace.end());
  EXPECT_GT(write - trace.begin(), trace.rend() - last_mark) << "writes follow the final mark";
}

TEST_F(RuntimeTest, RefusedConfigurationWriteFailsAfterTheWholeLoad) {
  auto runtime = Runtime::open("runtime-test:", mox_test::configuration_image());
  auto app = mox_test::loadable_application(64, 32);
  // The middle write is the refused one: 0x80000 is the first offset past the configuration
  // region, whose last word is at 0x7fffc.
  app.device_config_writes = {{0x200, 1}, {0x80000, 2}, {0x204, 3}};
  EXPECT_EQ(
      chain_of([&] { runtime.load(app, mox_emulator::sample_bootloader_elf(), 0); }),
      (std::vector<std::string>{"driver error: invalid device data: configuration offset 0x80000",
                                "invalid device data: configuration offset 0x80000"}));
  // The final mark shows that the load had completed before the writes began. They are applied in
  // order without rollback: the one before the refused write stays, the one after it is never
  // made.
  EXPECT_EQ(EmulatedDeviceInternal::final_mark(*current), std::optional<std::uint32_t>(1));
  EXPECT_EQ(EmulatedDeviceInternal::register_value(*current, 0x200), 1u);
  EXPECT_EQ(EmulatedDeviceInternal::register_value(*current, 0x204), 0u);
}

TEST_F(RuntimeTest, LoaderErrorsKeepTheirChain) {
  auto runtime = Runtime::open("runtime-test:", mox_test::configuration_image());
  auto app = mox_test::loadable_application(64, 32);
  // Tile number 0 is already taken by another tile, so the package is refused. Its error is two
  // levels deep, and the runtime adds a third without dropping either.
  app.tiles[1].physical_tile = 0;
  EXPECT_EQ(chain_of([&] { runtime.load(app, mox_emulator::sample_bootloader_elf(), 0); }),
            (std::vector<std::string>{
                "driver error: package error: invalid package: duplicate physical tile 0",
                "package error: invalid package: duplicate physical tile 0",
                "invalid package: duplicate physical tile 0"}));
}

}  // namespace
