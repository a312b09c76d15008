/*
 * Runs the sample package tool as a separate process, then loads what it wrote into an emulated
 * device and calls the program as a host would. The order is fixed: the configuration is replayed
 * first, the loader then brings in the bootloader and the application, and only after that does a
 * host session start and invoke calls. Outputs are compared with the files the tool wrote beside
 * the inputs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mox_driver/host_session.hpp>
#include <mox_driver/loader.hpp>
#include <mox_package/profile_report.hpp>

#include "emulated_app.hpp"
#include "emulated_device_internal.hpp"

namespace {

using mox_emulator::EmulatedDeviceInternal;

using namespace mox_driver;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector, not an error.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The generator's package, bootloader, configuration and runs, end to end on the
// emulated device through the driver.
TEST(SamplePackage, LoadsAndRunsItsCallsWithTheExpectedOutputs) {
  const auto dir = fs::path(testing::TempDir()) / "emulator-sample";
  // Clears files of an earlier run, so that only what the tool writes now can be read below.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto command = std::string(MOX_BINARY_DIR) + "/bin/mox-sample-package " +
                       (dir / "app.pkg").string() + " --tiles 64 --bootloader " +
                       (dir / "boot.elf").string() + " --config " + (dir / "dev.cfg").string() +
                       " --runs " + (dir / "runs").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto app =
      mox_package::Application::read(mox_base::SharedBytes::copy_of(read_file(dir / "app.pkg")));

  mox_emulator_test::Bench bench;
  bench.device.replay_configuration(read_file(dir / "dev.cfg"));
  EXPECT_EQ(EmulatedDeviceInternal::register_value(*bench.model, 0x7e004), 0x2du);
  Loader(bench.device, read_file(dir / "boot.elf")).load(app, app.host_exchange.startup_mark);
  ASSERT_TRUE(EmulatedDeviceInternal::faults(*bench.model).empty());
  ASSERT_TRUE(EmulatedDeviceInternal::program(*bench.model));
  EXPECT_EQ(EmulatedDeviceInternal::final_mark(*bench.model), 0x5au);

  HostSession session(bench.device, app.host_exchange);
  session.start();
  for (const char* call : {"infer", "stream", "profile"}) {
    const auto input = read_file(dir / "runs" / (std::string(call) + ".in"));
    const auto expected = read_file(dir / "runs" / (std::string(call) + ".expected"));
    const auto output = session.invoke(call, input);
    EXPECT_EQ(output, expected) << call;
    if (std::string(call) == "profile") {
      const auto report = app.profile_report(output, 1500000000);
      ASSERT_EQ(report.tiles().size(), 64u);
      // The tool was asked for 64 tiles, so index 63 is the last.
      EXPECT_EQ(report.tiles()[63].samples.size(), 5u);
    }
  }
  EXPECT_EQ(session.invoke("warmup", {}).size(), 0u);
  // Three calls from the loop and the warmup make 4.
  EXPECT_EQ(EmulatedDeviceInternal::calls_completed(*bench.model), 4u);
}

}  // namespace
