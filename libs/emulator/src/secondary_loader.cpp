// The secondary loader's side of loading: each mark during loading hands over one
// batch of framed tile images in the transport (host buffer 0); after the last
// batch comes the execute sentinel (the transport all 0xff).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mox_base/little_endian.hpp>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/loader.hpp>
#include <mox_emulator/emulated_device.hpp>
#include <mox_emulator/xxh3_stream.hpp>

namespace mox_emulator {
namespace {

using namespace mox_driver;  // frame and transport constants

constexpr std::uint64_t kDescriptorBytes = 8 * LOADER_BATCH_TILES;

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  return mox_base::load_le32(bytes.data() + offset);
}

// Compares a block at a time against a block of the value, made once: the transport
// is 40 MiB, and every frame's trailer is checked too.
bool all_bytes(std::span<const std::uint8_t> bytes, std::uint8_t value) {
  static constexpr std::size_t kBlock = 4096;
  static const auto blocks = [] {
    std::array<std::array<std::uint8_t, kBlock>, 2> made{};
    made[1].fill(0xff);
    return made;
  }();
  if (value != 0 && value != 0xff) {
    return std::all_of(bytes.begin(), bytes.end(), [&](std::uint8_t b) { return b == value; });
  }
  const auto& expected = blocks[value == 0 ? 0 : 1];
  while (bytes.size() >= kBlock) {
    if (std::memcmp(bytes.data(), expected.data(), kBlock) != 0) return false;
    bytes = bytes.subspan(kBlock);
  }
  return std::memcmp(bytes.data(), expected.data(), bytes.size()) == 0;
}

// The first fault of one tile's frames, or an empty text.
std::string check_frames(std::span<const std::uint8_t> frames, std::uint32_t count,
                         std::uint32_t physical) {
  for (std::uint32_t k = 0; k < count; ++k) {
    const auto frame = frames.subspan(std::uint64_t{k} * FRAME_BYTES, FRAME_BYTES);
    // Two cache lines a frame, far apart: fetched ahead, the check runs at the
    // memory's pace rather than its latency.
    if (k + 16 < count) {
      __builtin_prefetch(frame.data() + 16 * FRAME_BYTES);
      __builtin_prefetch(frame.data() + 17 * FRAME_BYTES - FRAME_TRAILER_BYTES);
    }
    const auto number = u32_at(frame, 0);
    const auto tile = u32_at(frame, 4);
    const auto flag = u32_at(frame, 8);
    const auto expected_flag = k + 1 == count ? LAST_FRAME_FLAG : 0u;
    if (number != k) return fmt::format("frame {} carries frame number {}", k, number);
    if (tile != physical) {
      return fmt::format("frame {} carries physical tile {}, frame 0 {}", k, tile, physical);
    }
    if (flag != expected_flag) {
      return fmt::format("frame {} of {} has flag word {:#x}", k, count, flag);
    }
    if (u32_at(frame, 12) != 0) return fmt::format("frame {} has a nonzero fourth word", k);
    std::uint64_t trailer[2];
    std::memcpy(trailer, frame.data() + FRAME_BYTES - FRAME_TRAILER_BYTES, sizeof trailer);
    if ((trailer[0] & trailer[1]) != ~std::uint64_t{0}) {
      return fmt::format("frame {} lacks its 0xff trailer", k);
    }
  }
  return {};
}

std::vector<std::uint8_t> payload(std::span<const std::uint8_t> frames, std::uint32_t count) {
  std::vector<std::uint8_t> image(std::uint64_t{count} * FRAME_PAYLOAD_BYTES);
  for (std::uint32_t k = 0; k < count; ++k) {
    std::memcpy(image.data() + std::uint64_t{k} * FRAME_PAYLOAD_BYTES,
                frames.data() + std::uint64_t{k} * FRAME_BYTES + FRAME_HEADER_BYTES,
                FRAME_PAYLOAD_BYTES);
  }
  return image;
}

}  // namespace

EmulatedDevice::Region EmulatedDevice::transport_region() {
  const auto transport = window(TRANSPORT_BUFFER_INDEX);
  if (transport.size() < TRANSPORT_HEADER_BYTES) return {};
  // The descriptors and every frame they point at, as far as the transport goes;
  // the device reads nothing beyond.
  std::uint64_t end = TRANSPORT_HEADER_BYTES;
  for (std::uint32_t i = 0; i < LOADER_BATCH_TILES; ++i) {
    const std::uint64_t offset = u32_at(transport, 8 * i);
    const std::uint64_t count = u32_at(transport, 8 * i + 4);
    end = std::max(end, std::min<std::uint64_t>(offset + count * FRAME_BYTES, transport.size()));
  }
  return {transport.first(end)};
}

bool EmulatedDevice::receive_batch() {
  const auto batch = batches_;
  const auto transport = window(TRANSPORT_BUFFER_INDEX);
  const auto batch_fault = [&](const std::string& text) {
    fault(fmt::format("batch {}: {}", batch, text));
    return false;
  };
  if (transport.size() < TRANSPORT_HEADER_BYTES) {
    return batch_fault("transport buffer 0 is not attached");
  }
  if (u32_at(transport, 0) == 0xffffffff && all_bytes(transport, 0xff)) {
    return batch_fault(fmt::format("execute sentinel after {} of {} batches", batch,
                                   installed_tiles_ / LOADER_BATCH_TILES));
  }
  const bool check = options_.frame_check;
  const bool keep = options_.keep_images || !options_.images_dir.empty();
  if (check &&
      !all_bytes(transport.subspan(kDescriptorBytes, TRANSPORT_HEADER_BYTES - kDescriptorBytes),
                 0)) {
    return batch_fault("descriptor area is not zero behind the descriptors");
  }
  std::uint64_t cursor = TRANSPORT_HEADER_BYTES;
  for (std::uint32_t i = 0; i < LOADER_BATCH_TILES; ++i) {
    const auto offset = u32_at(transport, 8 * i);
    const auto count = u32_at(transport, 8 * i + 4);
    const auto tile_fault = [&](const std::string& text) {
      return batch_fault(fmt::format("descriptor {}: {}", i, text));
    };
    // Bounds are checked always: the device never reads outside the transport.
    if (count == 0 || count > MAX_TILE_FRAMES || offset < TRANSPORT_HEADER_BYTES ||
        std::uint64_t{offset} + std::uint64_t{count} * FRAME_BYTES > transport.size()) {
      return tile_fault(
          fmt::format("offset {:#x} and {} frames do not fit the transport", offset, count));
    }
    if (check && offset != cursor) {
      return tile_fault(fmt::format("frames at {:#x}, expected {:#x}", offset, cursor));
    }
    const auto frames = transport.subspan(offset, std::uint64_t{count} * FRAME_BYTES);
    const auto physical = u32_at(frames, 4);
    if (check) {
      if (const auto text = check_frames(frames, count, physical); !text.empty()) {
        return tile_fault(fmt::format("physical tile {}: {}", physical, text));
      }
      if (received_.contains(physical)) {
        return tile_fault(fmt::format("physical tile {} received twice", physical));
      }
    }
    received_.insert(physical);
    cursor = offset + std::uint64_t{count} * FRAME_BYTES;
    if (options_.keep_digests) {
      Xxh3Stream state;
      for (std::uint32_t k = 0; k < count; ++k) {
        state.update(frames.data() + std::uint64_t{k} * FRAME_BYTES + FRAME_HEADER_BYTES,
                     FRAME_PAYLOAD_BYTES);
      }
      digests_[physical] = state.digest();
    }
    const bool program = has_program_magic(frames.subspan(FRAME_HEADER_BYTES));
    if (keep || program) {
      auto image = payload(frames, count);
      if (program) program_blocks_[physical] = image;
      if (keep) images_[physical] = std::move(image);
    }
  }
  // Zero behind the frames as far as any earlier batch of this load reached, where
  // its stale frames would be (the transport starts zeroed).
  const auto stale = std::max(frames_reach_, cursor) - cursor;
  if (check && !all_bytes(transport.subspan(cursor, stale), 0)) {
    return batch_fault("transport is not zero behind the last tile's frames");
  }
  frames_reach_ = std::max(frames_reach_, cursor);
  if (++batches_ == installed_tiles_ / LOADER_BATCH_TILES) stage_ = Stage::AwaitSentinel;
  return true;
}

bool EmulatedDevice::receive_sentinel() {
  const auto transport = window(TRANSPORT_BUFFER_INDEX);
  if (transport.size() < TRANSPORT_HEADER_BYTES) {
    fault("execute sentinel: transport buffer 0 is not attached");
    return false;
  }
  if (!all_bytes(transport, 0xff)) {
    fault(fmt::format("batch {}: more batches than the {} the autoloader was given", batches_,
                      installed_tiles_ / LOADER_BATCH_TILES));
    return false;
  }
  sentinel_ = true;
  stage_ = Stage::AwaitInitialSync;
  return finish_loading();
}

bool EmulatedDevice::receive_initial_sync() {
  final_mark_ = mark_value_;
  stage_ = Stage::Running;
  return true;
}

void EmulatedDevice::write_images() {
  if (options_.images_dir.empty()) return;
  // Asked to write the images: a failure fails the run, not only the device.
  for (const auto& [physical, image] : images_) {
    const auto path =
        std::filesystem::path(options_.images_dir) / fmt::format("tile-{}.bin", physical);
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) DriverError::throw_io("write emulated tile image", errno != 0 ? errno : EIO);
  }
}

bool EmulatedDevice::finish_loading() {
  if (program_blocks_.empty()) return true;
  const auto& [physical, block] = *program_blocks_.begin();  // the lowest tile's
  try {
    program_ = decode_program(block);
  } catch (const std::exception& error) {
    fault(fmt::format("tile {}: {}", physical, error.what()));
    return false;
  }
  return true;
}

}  // namespace mox_emulator
