// Tile images in 1024-byte frames, as the secondary loader receives them: a 16-byte
// header (frame number, physical tile, last-frame flag, zero), 992 image bytes, and a
// 16-byte 0xff trailer.
#pragma once

#include <cstdint>
#include <mox_package/application.hpp>
#include <span>
#include <vector>

namespace mox_driver {

inline constexpr std::uint64_t FRAME_BYTES = 1024;
inline constexpr std::uint64_t FRAME_PAYLOAD_BYTES = 992;
inline constexpr std::uint64_t FRAME_HEADER_BYTES = 16;
inline constexpr std::uint64_t FRAME_TRAILER_BYTES = 16;
inline constexpr std::uint32_t LAST_FRAME_FLAG = 0x08000000;

// Frames one tile image: ⌈len / 992⌉ frames of 1024 bytes. Throws Invalid for an
// empty image.
std::vector<std::uint8_t> frame_tile(std::uint32_t physical_tile,
                                     std::span<const std::uint8_t> image);

}  // namespace mox_driver

// Framing straight into a destination, so the loader writes each tile's frames into
// the transport without an intermediate buffer.
namespace mox_driver::detail {

// Frames needed for an image of `length` bytes.
inline std::uint64_t frame_count(std::uint64_t length) { return (length + 991) / 992; }

// Writes every byte of the frames of `image` (frame_count · 1024 bytes) at `out`.
void write_frames(std::uint32_t physical_tile, std::span<const std::uint8_t> image,
                  std::uint8_t* out);

// Writes at `out` the frames of the image of `length` bytes that the segments make
// from address `base` on (each segment's data at its address, zero everywhere else),
// the same bytes as write_frames of that image, without making the image. The
// segments must lie inside the image and not overlap, as validation keeps them.
void write_segment_frames(std::uint32_t physical_tile,
                          std::span<const mox_package::Segment> segments, std::uint32_t base,
                          std::uint64_t length, std::uint8_t* out);

}  // namespace mox_driver::detail
