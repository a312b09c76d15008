/*
 * Opens a device, loads an application onto it and makes host sessions on it, turning a
 * DriverError into a RuntimeError on the way out. Other exception types pass through unchanged.
 * The Device starts as a local in open and moves into the Runtime only after initialization and
 * replay succeed, so a caller gets a configured device or an exception.
 */
#include <mox_driver/driver_error.hpp>
#include <mox_driver/signals.hpp>
#include <mox_runtime/runtime.hpp>
#include <mox_runtime/runtime_error.hpp>

namespace mox_runtime {

using mox_driver::Device;
using mox_driver::DriverError;

Runtime Runtime::open(const std::string& device_path, std::span<const std::uint8_t> configuration) {
  try {
    mox_driver::block_device_interrupt_signals();
    Device device = Device::open(device_path);
    device.initialize();
    device.replay_configuration(configuration);
    return Runtime(std::move(device));
  } catch (const DriverError&) {
    RuntimeError::throw_driver();
  }
}

void Runtime::load(const mox_package::Application& application,
                   std::span<const std::uint8_t> bootloader, std::uint32_t final_mark,
                   mox_driver::LoadProgress progress) {
  try {
    {
      // The inner scope destroys the loader before the configuration writes, which run only after
      // a load that did not throw.
      mox_driver::Loader loader(device_, bootloader);
      loader.on_progress(std::move(progress));
      loader.load(application, final_mark);
    }
    for (const auto& write : application.device_config_writes) {
      device_.write_config(write.offset, write.value);
    }
  } catch (const DriverError&) {
    RuntimeError::throw_driver();
  }
}

std::unique_ptr<mox_driver::HostSession> Runtime::host_session(
    const mox_package::Application& application) {
  try {
    return std::make_unique<mox_driver::HostSession>(device_, application.host_exchange);
  } catch (const DriverError&) {
    RuntimeError::throw_driver();
  }
}

}  // namespace mox_runtime
