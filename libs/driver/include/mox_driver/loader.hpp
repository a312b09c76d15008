// Places an application on the device's tiles: the secondary bootloader through the
// hardware autoloader, then every tile's image, framed, through one pinned transport
// buffer in batches of 64 tiles, each handed over with a mark handshake.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mox_driver/device.hpp>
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
inline constexpr std::uint64_t FRAME_BYTES = 1024;
inline constexpr std::uint64_t FRAME_PAYLOAD_BYTES = 992;
inline constexpr std::uint64_t FRAME_HEADER_BYTES = 16;
inline constexpr std::uint64_t FRAME_TRAILER_BYTES = 16;
inline constexpr std::uint64_t MAX_TILE_FRAMES = 643;
inline constexpr std::uint64_t MIN_TILE_IMAGE_BYTES = 0x4134;
inline constexpr std::uint32_t LAST_FRAME_FLAG = 0x08000000;
inline constexpr std::uint64_t LOADER_BATCH_TILES = 64;
inline constexpr std::uint64_t MAX_LOADER_TILES = 2048;
inline constexpr std::uint64_t TRANSPORT_BUFFER_SIZE = 0x2842000;
inline constexpr std::uint64_t TRANSPORT_HEADER_BYTES = 4096;
inline constexpr std::uint32_t TRANSPORT_BUFFER_INDEX = 0;

namespace xb {
inline constexpr std::uint32_t INSTANCES = 16;
std::uint32_t address(std::uint64_t instance);
std::uint32_t control(std::uint32_t request_id);
}  // namespace xb

// Frames one tile image: ⌈len / 992⌉ frames of 1024 bytes. Throws Invalid for an
// empty image.
std::vector<std::uint8_t> frame_tile(std::uint32_t physical_tile,
                                     std::span<const std::uint8_t> image);

// Redirects the exchange blocks and masks CCSR while it lives; releasing it restores
// every block and CCSR (errors ignored).
class ExchangeBufferGuard {
 public:
  explicit ExchangeBufferGuard(Device& device);
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  ~ExchangeBufferGuard();

  void restore_primary();
  void restore_all();

 private:
  Device& device_;
  std::array<std::uint32_t, xb::INSTANCES> operational_{};
  std::uint32_t saved_ccsr_ = 0;
};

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
