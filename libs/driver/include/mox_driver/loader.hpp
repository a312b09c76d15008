// Places an application on the device's tiles: the secondary bootloader through the
// hardware autoloader, then every tile's image, framed, through one pinned transport
// buffer in batches of 64 tiles, each handed over with a mark handshake.
#pragma once

#include <cstdint>
#include <functional>
#include <mox_driver/device.hpp>
#include <mox_driver/exchange_blocks.hpp>
#include <mox_driver/framing.hpp>
#include <span>
#include <vector>

namespace mox_package {
class Application;
}

namespace mox_driver {

inline constexpr std::uint32_t BOOTLOADER_ADDRESS = 0x4c000;
inline constexpr std::uint64_t BOOTLOADER_MAX_BYTES = 4096;
// The largest bootloader ELF file taken: ample for a segment of at most 4096 bytes
// with its headers, symbols and debug information, and a bound on what reading one
// from a stream may cost.
inline constexpr std::uint64_t BOOTLOADER_FILE_MAX_BYTES = std::uint64_t{1} << 20;
inline constexpr std::uint32_t SECONDARY_LOADER_ADDRESS = 0x4c010;
inline constexpr std::uint64_t MAX_TILE_FRAMES = 643;
inline constexpr std::uint64_t MIN_TILE_IMAGE_BYTES = 0x4134;
inline constexpr std::uint64_t LOADER_BATCH_TILES = 64;
inline constexpr std::uint64_t MAX_LOADER_TILES = 2048;
inline constexpr std::uint64_t TRANSPORT_BUFFER_SIZE = 0x2842000;
inline constexpr std::uint64_t TRANSPORT_HEADER_BYTES = 4096;
inline constexpr std::uint32_t TRANSPORT_BUFFER_INDEX = 0;

// Told after each batch the device has taken: batches and tiles handed over so far,
// and the application's tile count.
using LoadProgress =
    std::function<void(std::uint64_t batches, std::uint64_t tiles, std::uint64_t tile_count)>;

class Loader {
 public:
  // Takes the bootloader's load segment at 0x4c000 from an ELF file, padded to a
  // multiple of 1024 bytes. A file over BOOTLOADER_FILE_MAX_BYTES is refused with
  // Invalid "bootloader file exceeds {limit} bytes" before it is parsed.
  Loader(Device& device, std::span<const std::uint8_t> bootloader_elf);

  void install_bootloader(std::uint64_t tile_count);
  void load(const mox_package::Application& app, std::uint32_t final_mark);

  std::span<const std::uint8_t> bootloader() const noexcept { return bootloader_; }
  void on_progress(LoadProgress progress) { progress_ = std::move(progress); }

 private:
  std::vector<std::uint8_t> bootloader_;
  Device& device_;
  LoadProgress progress_;
};

}  // namespace mox_driver
