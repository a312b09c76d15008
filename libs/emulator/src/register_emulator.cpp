#include <memory>
#include <mox_driver/device_node.hpp>
#include <mox_emulator/emulated_device.hpp>

namespace mox_emulator {

void register_emulator() {
  mox_driver::register_node_opener("emu:", [](const std::string& path) {
    auto device = std::make_shared<EmulatedDevice>(Options::parse(path.substr(4)));
    return device->node();
  });
}

}  // namespace mox_emulator
