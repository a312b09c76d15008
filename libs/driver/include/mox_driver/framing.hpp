// Tile images in 1024-byte frames, as the secondary loader receives them: a 16-byte
// header (frame number, physical tile, last-frame flag, zero), 992 image bytes, and a
// 16-byte 0xff trailer.
#pragma once

#include <cstdint>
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
