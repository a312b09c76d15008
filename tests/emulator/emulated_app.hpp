// Loadable applications for the emulated device's tests: tiles whose images start
// at the secondary-loader address, host pages and three calls (plain, streaming
// with shared page memory, and one without slices), optionally with the emulated
// program placed at the start of the lowest tile's image.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mox_driver/device.hpp>
#include <mox_driver/loader.hpp>
#include <mox_emulator/bootloader_elf.hpp>
#include <mox_emulator/emulated_device.hpp>
#include <mox_emulator/program.hpp>
#include <mox_package/application.hpp>
#include <string>
#include <vector>

#include "device_fixture.hpp"
#include "package_builder.hpp"

namespace mox_emulator_test {

inline constexpr std::uint32_t kImageBase = 0x4c010;

inline std::vector<std::uint8_t> varied_bytes(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t state = seed * 2654435761u + 7;
  for (auto& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 23);
  }
  return bytes;
}

inline std::string as_string(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

inline mox_package::HostSlice host_slice(std::uint32_t page, std::uint64_t page_offset,
                                         std::uint64_t file_offset, std::uint64_t size) {
  return {page, page_offset, file_offset, size};
}

inline mox_package::Application loadable_app(std::uint32_t tiles = 64) {
  mox_package::Application app;
  app.compiler_version = "emulator-test 1.0";
  for (std::uint32_t t = 0; t < tiles; ++t) {
    // Physical tiles in a scrambled order, as packages may list them.
    const std::uint32_t physical = (t * 37) % tiles;
    app.tiles.push_back(mox_test::tile(
        physical, {mox_test::segment(kImageBase, 0x1000, as_string(varied_bytes(0x800, physical))),
                   mox_test::segment(kImageBase + 0x2000, 0x100)}));
  }
  auto& x = app.host_exchange;
  x.startup_mark = 0x21;
  x.command_page = 0;
  x.command_offset = 8;
  x.pages = {{0, 0x100}, {1, 0x1000}, {2, 0x800}};
  x.attach_order = {1, 2, 0};
  mox_package::HostCall plain;
  plain.name = "plain";
  plain.command = 5;
  plain.phases = 2;
  plain.inputs = {host_slice(1, 0x200, 0x100, 0x100), host_slice(1, 0, 0, 0x100)};
  plain.input_batch_ends = {2};
  plain.outputs = {host_slice(2, 0, 0, 0x180)};
  plain.output_batch_ends = {1};
  // Input batches 0 and 1 share page 1 bytes 0..0x100; both outputs lie there too.
  mox_package::HostCall stream;
  stream.name = "stream";
  stream.command = 6;
  stream.phases = 8;
  stream.inputs = {host_slice(1, 0, 0, 0x80), host_slice(1, 0x80, 0x80, 0x80),
                   host_slice(1, 0, 0x100, 0x80), host_slice(1, 0x80, 0x180, 0x80)};
  stream.input_batch_ends = {2, 4};
  stream.outputs = {host_slice(1, 0, 0, 0xc0), host_slice(1, 0, 0xc0, 0xc0)};
  stream.output_batch_ends = {1, 2};
  mox_package::HostCall idle;
  idle.name = "idle";
  idle.command = 7;
  idle.phases = 3;
  x.calls = {plain, stream, idle};
  return app;
}

// An emulated device and a driver Device opened and initialized on it.
struct Bench {
  explicit Bench(const std::string& options = "", bool initialize = true)
      : model(mox_test::emulated_device(options)),
        device(mox_driver::Device::open("emu:" + options, model->node())) {
    if (initialize) device.initialize();
  }
  std::shared_ptr<mox_emulator::EmulatedDevice> model;
  mox_driver::Device device;
};

// A Bench with the application loaded through the driver's loader.
struct LoadedBench : Bench {
  LoadedBench(const mox_package::Application& app, const std::string& options = "")
      : Bench(options) {
    mox_driver::Loader(device, mox_emulator::sample_bootloader_elf())
        .load(app, app.host_exchange.startup_mark);
  }
};

}  // namespace mox_emulator_test
