// Framing straight into a destination, so the loader writes each tile's frames into
// the transport without an intermediate buffer.
#pragma once

#include <cstdint>
#include <span>

namespace mox_driver::detail {

// Frames needed for an image of `length` bytes.
inline std::uint64_t frame_count(std::uint64_t length) { return (length + 991) / 992; }

// Writes every byte of the frames of `image` (frame_count · 1024 bytes) at `out`.
void write_frames(std::uint32_t physical_tile, std::span<const std::uint8_t> image,
                  std::uint8_t* out);

}  // namespace mox_driver::detail
