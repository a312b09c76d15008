// The frame writers behind frame_tile, for the loader that frames straight into the
// transport: internal to the driver (and its tests).
#pragma once

#include <cstdint>
#include <mox_driver/framing.hpp>
#include <mox_package/application.hpp>
#include <span>

namespace mox_driver::detail {

// Frames needed for an image of `length` bytes.
inline std::uint64_t frame_count(std::uint64_t length) { return (length + 991) / 992; }

// Writes every byte of the frames of `image` (frame_count · 1024 bytes) at `out`, a
// 16-byte aligned address, past the caches; the writes are ordered before any later
// store when it returns.
void write_frames(std::uint32_t physical_tile, std::span<const std::uint8_t> image,
                  std::uint8_t* out);

// Writes at `out` the frames of the image of `length` bytes that the segments make
// from address `base` on (each segment's data at its address, zero everywhere else),
// the same bytes as write_frames of that image, the same way, without making the
// image. The segments must lie inside the image and not overlap, as validation keeps
// them.
void write_segment_frames(std::uint32_t physical_tile,
                          std::span<const mox_package::Segment> segments, std::uint32_t base,
                          std::uint64_t length, std::uint8_t* out);

}  // namespace mox_driver::detail
