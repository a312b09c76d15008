// The device inputs that come from files, on arbitrary bytes: the first byte picks
// a bootloader ELF file (Loader construction) or a configuration image (replay on
// the emulated device). Every input ends in success or a DriverError, never a crash.
#include <cstddef>
#include <cstdint>
#include <mox_driver/device.hpp>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/loader.hpp>
#include <mox_emulator/emulated_device.hpp>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  auto emulator = std::make_shared<mox_emulator::EmulatedDevice>(mox_emulator::Options{});
  try {
    auto device = mox_driver::Device::open("emu:", emulator->node());
    if (data[0] % 2 == 0) {
      mox_driver::Loader loader(device, bytes);
      if (loader.bootloader().empty() || loader.bootloader().size() % 1024 != 0 ||
          loader.bootloader().size() > mox_driver::BOOTLOADER_MAX_BYTES) {
        __builtin_trap();  // a loader always holds a padded, bounded bootloader
      }
    } else {
      device.replay_configuration(bytes);
    }
  } catch (const mox_driver::DriverError&) {
  }
  return 0;
}
