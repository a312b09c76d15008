#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mox_base/little_endian.hpp>
#include <mox_base/log.hpp>
#include <mox_driver/buffer_attachment.hpp>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/host_buffer.hpp>
#include <mox_driver/loader.hpp>
#include <mox_elf/elf_error.hpp>
#include <mox_elf/load_segments.hpp>
#include <mox_package/application.hpp>
#include <mox_package/package_error.hpp>
#include <optional>

#include "frame_writer.hpp"
#include "log_target.hpp"

namespace mox_driver {
namespace {

std::vector<std::uint8_t> bootloader_segment(std::span<const std::uint8_t> elf_file) {
  if (elf_file.size() > BOOTLOADER_FILE_MAX_BYTES) {
    throw DriverError::invalid(
        fmt::format("bootloader file exceeds {} bytes", BOOTLOADER_FILE_MAX_BYTES));
  }
  try {
    std::optional<std::span<const std::uint8_t>> found;
    for (const auto& segment : mox_elf::load_segments(elf_file)) {
      if (segment.virtual_address != BOOTLOADER_ADDRESS || segment.memory_size == 0) continue;
      if (found) throw DriverError::invalid("multiple bootloader load segments");
      found = mox_elf::segment_bytes(elf_file, segment);
    }
    if (!found) throw DriverError::invalid("missing bootloader segment");
    if (found->size() > BOOTLOADER_MAX_BYTES) {
      throw DriverError::invalid("bootloader exceeds descriptor area");
    }
    // A segment with memory but no file bytes would install nothing, and the
    // installation's size words have no value for an empty image.
    if (found->empty()) throw DriverError::invalid("empty bootloader segment");
    std::vector<std::uint8_t> bootloader(found->begin(), found->end());
    bootloader.resize((bootloader.size() + FRAME_BYTES - 1) / FRAME_BYTES * FRAME_BYTES, 0);
    return bootloader;
  } catch (const mox_elf::ElfError&) {
    DriverError::throw_elf();
  }
}

// Waits for the device to clear the HSP mark; a failure is reworded as a timeout of
// the named step.
void wait_step(Device& device, const std::string& step) {
  try {
    device.wait_mark(REG_HSP_MARK, 0, MARK_TIMEOUT);
  } catch (const DriverError& error) {
    if (error.kind() == DriverError::Kind::Interrupted) throw;  // an interrupt is no timeout
    throw DriverError::timeout(fmt::format("{}: {}", step, error.what()));
  }
}

}  // namespace

Loader::Loader(Device& device, std::span<const std::uint8_t> bootloader_elf)
    : bootloader_(bootloader_segment(bootloader_elf)), device_(device) {}

void Loader::install_bootloader(std::uint64_t tile_count) {
  const std::uint64_t length = bootloader_.size();
  mox_log::debug(kLogTarget, "installing secondary bootloader",
                 {{"tile_count", tile_count}, {"bootloader_bytes", length}});
  device_.write_config(REG_AUTOLOADER_CONTROL, 0);
  for (std::uint64_t w = 0; w < length / 4; ++w) {
    device_.write_config(REG_AUTOLOADER_DATA, mox_base::load_le32(bootloader_.data() + 4 * w));
    if ((w & 0x1f) == 0x1f) (void)device_.read_config(REG_AUTOLOADER_CONTROL);
  }
  const auto kib = static_cast<std::uint32_t>(length / 1024);
  const auto last = static_cast<std::uint32_t>((length / 4 - 1) & 0x3f);
  // Each start hands the autoloader work: none starts once a termination signal is
  // pending.
  const auto start = [&](std::uint32_t size, std::uint32_t control) {
    device_.write_config(REG_AUTOLOADER_SIZE, size);
    device_.throw_if_interrupted();
    device_.write_config(REG_AUTOLOADER_CONTROL, control);
    device_.wait_autoloader(AUTOLOADER_TIMEOUT);
  };
  start(kib << 10 | 0x2000000, last | 0x100100);
  start(kib | 0x209c000, last | (static_cast<std::uint32_t>(tile_count) - 1) << 9 | 0x100);
}

void Loader::load(const mox_package::Application& app, std::uint32_t final_mark) {
  try {
    app.validate();
  } catch (const mox_package::PackageError&) {
    DriverError::throw_package();
  }
  const std::uint64_t tile_count = app.tiles.size();
  mox_log::info(kLogTarget, "loading application",
                {{"tile_count", tile_count}, {"final_mark", final_mark}});
  if (tile_count == 0 || tile_count % LOADER_BATCH_TILES != 0 || tile_count > MAX_LOADER_TILES) {
    throw DriverError::invalid("tile count is not complete loader batches");
  }
  install_bootloader(tile_count);
  device_.write_config(REG_HOST_BUFFER_SETUP, HOST_BUFFER_SETUP_VALUE);

  // Released in reverse order on every path: guard, attachment, transport.
  HostBuffer transport = HostBuffer::create(TRANSPORT_BUFFER_SIZE);
  BufferAttachment attachment(device_, TRANSPORT_BUFFER_INDEX, transport.data(), transport.size());
  ExchangeBufferGuard guard(device_);
  guard.restore_primary();

  std::uint8_t* const base = transport.data();
  std::uint64_t written = 0;  // everything from here on is zero (the buffer starts zeroed)
  for (std::uint64_t batch = 0; batch < tile_count / LOADER_BATCH_TILES; ++batch) {
    const std::uint64_t first_tile = batch * LOADER_BATCH_TILES;
    std::uint64_t cursor = TRANSPORT_HEADER_BYTES;
    for (std::uint64_t i = 0; i < LOADER_BATCH_TILES; ++i) {
      const mox_package::TileImage& tile = app.tiles[first_tile + i];
      const std::uint32_t p = tile.physical_tile;
      std::optional<std::uint32_t> lowest;
      for (const auto& segment : tile.segments) {
        lowest = lowest ? std::min(*lowest, segment.address) : segment.address;
      }
      if (!lowest || *lowest != SECONDARY_LOADER_ADDRESS) {
        throw DriverError::invalid(fmt::format(
            "tile {} begins at {}, not secondary-loader address 0x{:x}", p,
            lowest ? std::to_string(*lowest) : std::string("None"), SECONDARY_LOADER_ADDRESS));
      }
      // The tile's flat image (its segments from the lowest address on), at least the
      // minimum long, framed straight from the segments.
      std::uint64_t length = MIN_TILE_IMAGE_BYTES;
      for (const auto& segment : tile.segments) {
        length = std::max<std::uint64_t>(
            length, std::uint64_t{segment.address} - *lowest + segment.memory_size);
      }
      const std::uint64_t frames = detail::frame_count(length);
      if (frames > MAX_TILE_FRAMES) {
        throw DriverError::invalid(fmt::format(
            "tile {} application image needs {} frames, but the secondary loader accepts at most "
            "{}; image ends beyond 0x{:x}",
            p, frames, MAX_TILE_FRAMES,
            SECONDARY_LOADER_ADDRESS + MAX_TILE_FRAMES * FRAME_PAYLOAD_BYTES));
      }
      // Framed straight into the transport: the same bytes frame_tile gives.
      const std::uint64_t framed_bytes = frames * FRAME_BYTES;
      if (cursor + framed_bytes > TRANSPORT_BUFFER_SIZE) {
        throw DriverError::invalid("tile batch exceeds transport");
      }
      mox_base::store_le<4>(base + 8 * i, static_cast<std::uint32_t>(cursor));
      mox_base::store_le<4>(base + 8 * i + 4, static_cast<std::uint32_t>(frames));
      detail::write_segment_frames(p, tile.segments, *lowest, length, base + cursor);
      cursor += framed_bytes;
    }
    // Each batch rewrites every descriptor and every frame byte up to its cursor;
    // zeroing what the previous batch wrote beyond that leaves the transport exactly
    // as zeroing it whole before the batch would.
    if (written > cursor) std::memset(base + cursor, 0, written - cursor);
    written = cursor;
    device_.fence();
    mox_log::debug(kLogTarget, "submitting application tile batch",
                   {{"batch", batch}, {"first_tile", first_tile}, {"transport_bytes", cursor}});
    device_.set_mark(1);
    wait_step(device_, fmt::format("bootloader batch {}", batch));
    if (progress_) progress_(batch + 1, first_tile + LOADER_BATCH_TILES, tile_count);
  }

  std::memset(base, 0xff, TRANSPORT_BUFFER_SIZE);
  device_.fence();
  wait_step(device_, "before execute sentinel");
  device_.set_mark(1);
  wait_step(device_, "execute sentinel");
  device_.set_mark(final_mark != 0 ? final_mark
                                   : static_cast<std::uint32_t>(tile_count / LOADER_BATCH_TILES));
  wait_step(device_, "application initial sync");
  guard.restore_all();
  mox_log::info(kLogTarget, "application loaded and initial synchronization completed",
                {{"tile_count", tile_count}});
}

}  // namespace mox_driver
