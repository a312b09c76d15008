/*
 * Builds the inputs of a device test and brings up an emulated device to take them. A test makes
 * an application, gives it host calls and then embeds the emulated program, which is computed from
 * the application as it stands at that moment. DeviceBench opens the driver on its emulator's
 * node, so the requests the driver sent can be read back from the emulator.
 */
#include "device_fixture.hpp"

#include <algorithm>
#include <mox_emulator/configuration_image.hpp>
#include <mox_emulator/program.hpp>

#include "emulated_device_internal.hpp"
#include "package_builder.hpp"

namespace mox_test {

using mox_emulator::EmulatedDeviceInternal;

mox_package::Application loadable_application(std::uint32_t tiles, std::uint32_t image_bytes) {
  mox_package::Application app;
  app.compiler_version = "test-compiler 1.0";
  for (std::uint32_t p = 0; p < tiles; ++p) {
    std::string data(image_bytes, '\0');
    // The cast keeps the low byte, so tile 1 starts 7, 20, 33. Tiles whose numbers differ by a
    // multiple of 256 get equal images.
    for (std::uint32_t i = 0; i < image_bytes; ++i) data[i] = static_cast<char>(p * 7 + i * 13);
    app.tiles.push_back(tile(p, {segment(0x4c010, image_bytes, data)}));
  }
  return app;
}

// The application must have at least one tile and already hold its host calls.
void embed_program(mox_package::Application& app, std::string_view profiled_call) {
  const auto block = mox_emulator::encode_program(mox_emulator::program_for(app, profiled_call));
  // The device takes the program of the lowest physical tile whose image starts with one.
  auto& tile = *std::min_element(app.tiles.begin(), app.tiles.end(), [](auto& a, auto& b) {
    return a.physical_tile < b.physical_tile;
  });
  // The program takes the start of the image; the tile's own segments move behind it.
  const auto shift = static_cast<std::uint32_t>((block.size() + 0xfff) / 0x1000 * 0x1000);
  // The shift is the program size rounded up to whole 4 KiB steps: 0x1234 bytes give 0x2000, so a
  // segment at 0x4c010 moves to 0x4e010.
  for (auto& s : tile.segments) s.address += shift;
  tile.segments.insert(tile.segments.begin(),
                       segment(0x4c010, static_cast<std::uint32_t>(block.size()),
                               std::string(block.begin(), block.end())));
}

mox_package::HostCall host_call(std::string name, std::uint32_t command, std::uint32_t phases,
                                const std::vector<SliceSpec>& inputs,
                                const std::vector<SliceSpec>& outputs,
                                std::vector<std::uint32_t> input_batch_ends,
                                std::vector<std::uint32_t> output_batch_ends) {
  mox_package::HostCall call;
  call.name = std::move(name);
  call.command = command;
  call.phases = phases;
  for (const auto& [page, page_offset, file_offset, size] : inputs) {
    call.inputs.push_back({page, page_offset, file_offset, size});
  }
  for (const auto& [page, page_offset, file_offset, size] : outputs) {
    call.outputs.push_back({page, page_offset, file_offset, size});
  }
  // Without explicit ends, the slices form one batch that ends at their count: three inputs give
  // {3}. With no slices the list stays empty.
  if (input_batch_ends.empty() && !call.inputs.empty()) {
    input_batch_ends.push_back(static_cast<std::uint32_t>(call.inputs.size()));
  }
  if (output_batch_ends.empty() && !call.outputs.empty()) {
    output_batch_ends.push_back(static_cast<std::uint32_t>(call.outputs.size()));
  }
  call.input_batch_ends = std::move(input_batch_ends);
  call.output_batch_ends = std::move(output_batch_ends);
  return call;
}

std::vector<std::uint8_t> configuration_image(
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& writes) {
  return mox_emulator::configuration_image(writes);
}

mox_emulator::Options inspected_options(const std::string& text) {
  auto options = mox_emulator::Options::parse(text);
  // Set after parsing, so these hold whatever the text says.
  options.keep_trace = true;
  options.keep_images = true;
  options.keep_digests = true;
  return options;
}

std::shared_ptr<mox_emulator::EmulatedDevice> emulated_device(const std::string& options) {
  return std::make_shared<mox_emulator::EmulatedDevice>(inspected_options(options));
}

// Members initialize in declaration order, so the emulator exists before its node is opened. On
// destruction the device goes first, while the bench still holds the emulator.
DeviceBench::DeviceBench(const std::string& options)
    : emulator(emulated_device(options)),
      device(mox_driver::Device::open("emu:", emulator->node())) {
  device.initialize();
}

std::vector<std::uint64_t> DeviceBench::detached() const {
  std::vector<std::uint64_t> out;
  for (const auto& request : EmulatedDeviceInternal::requests(*emulator)) {
    if (request.number == mox_driver::request::DETACH_HOST_BUFFER) out.push_back(request.argument);
  }
  return out;
}

}  // namespace mox_test
