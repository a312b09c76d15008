#include <memory>
#include <mox_driver/device_node.hpp>
#include <mox_emulator/emulated_device.hpp>

namespace mox_emulator {

void register_emulator() {
  mox_driver::register_node_opener("emu:", [](const std::string& path) {
    auto options = Options::parse(path.substr(4));
    // The process that opens the device path is a real one: a user's interrupt
    // reaches it as it would with the device file.
    options.real_signals = true;
    auto device = std::make_shared<EmulatedDevice>(std::move(options));
    return device->node();
  });
}

}  // namespace mox_emulator
