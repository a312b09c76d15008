// The facade the device subcommands use: one opened, initialized and configured
// device, applications loaded onto it, and host exchange sessions made on it.
//
// The runtime owns the device; loaders and sessions made from it borrow it and must
// not outlive the runtime. Every failure is a RuntimeError wrapping the DriverError.
#pragma once

#include <cstdint>
#include <memory>
#include <mox_driver/device.hpp>
#include <mox_driver/host_session.hpp>
#include <mox_driver/loader.hpp>
#include <mox_package/application.hpp>
#include <span>
#include <string>

namespace mox_runtime {

class Runtime {
 public:
  // Blocks the thread's signals, opens and initializes the device and replays the
  // configuration image.
  static Runtime open(const std::string& device_path, std::span<const std::uint8_t> configuration);

  // Loads `application` with a loader made from the bootloader ELF file, then
  // applies the application's device configuration writes. `progress`, when set,
  // hears of every batch handed over.
  void load(const mox_package::Application& application, std::span<const std::uint8_t> bootloader,
            std::uint32_t final_mark, mox_driver::LoadProgress progress = {});

  // A new, unstarted session on this runtime's device.
  std::unique_ptr<mox_driver::HostSession> host_session(
      const mox_package::Application& application);

 private:
  explicit Runtime(mox_driver::Device device) : device_(std::move(device)) {}
  mox_driver::Device device_;
};

}  // namespace mox_runtime
