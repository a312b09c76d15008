// Inputs of the device stack for tests: loadable applications (every tile image at
// the secondary-loader address), host exchange layouts, configuration images and
// bootloader files, and the emulated device to run them on.
#pragma once

#include <cstdint>
#include <memory>
#include <mox_driver/device.hpp>
#include <mox_emulator/emulated_device.hpp>
#include <mox_package/application.hpp>
#include <string>
#include <utility>
#include <vector>

namespace mox_test {

// `tiles` tiles, physical numbers 0..tiles-1, each one segment of `image_bytes`
// bytes at 0x4c010 whose content depends on the tile.
mox_package::Application loadable_application(std::uint32_t tiles, std::uint32_t image_bytes = 64);

// Places the emulated program of the application's host calls at the start of the
// lowest physical tile's image; that tile's own segments move up behind it.
void embed_program(mox_package::Application& app, std::string_view profiled_call = {});

// A host call whose slices are given as (page, page offset, file offset, size).
using SliceSpec = std::tuple<std::uint32_t, std::uint64_t, std::uint64_t, std::uint64_t>;
mox_package::HostCall host_call(std::string name, std::uint32_t command, std::uint32_t phases,
                                const std::vector<SliceSpec>& inputs,
                                const std::vector<SliceSpec>& outputs,
                                std::vector<std::uint32_t> input_batch_ends = {},
                                std::vector<std::uint32_t> output_batch_ends = {});

// "MOXCFG1\0", the count, then each (offset, value).
std::vector<std::uint8_t> configuration_image(
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& writes = {});

// Options parsed from the text after "emu:", with the model keeping its trace and
// received images for a test to inspect.
mox_emulator::Options inspected_options(const std::string& text = {});

// An emulated device with the given options (the text after "emu:"), inspected.
std::shared_ptr<mox_emulator::EmulatedDevice> emulated_device(const std::string& options = {});

// An emulated device and a driver Device opened and initialized on it, as every
// process that uses the device brings it up.
struct DeviceBench {
  explicit DeviceBench(const std::string& options = {});
  std::shared_ptr<mox_emulator::EmulatedDevice> emulator;
  mox_driver::Device device;

  // The indices of the detach requests the device received, in order.
  std::vector<std::uint64_t> detached() const;
};

}  // namespace mox_test
