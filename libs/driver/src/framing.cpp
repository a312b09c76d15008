// The secondary loader's frame: a 16-byte header, 992 image bytes, 16 bytes 0xff.
#include <algorithm>
#include <cstring>
#include <mox_base/little_endian.hpp>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/framing.hpp>

namespace mox_driver {
namespace detail {

void write_frames(std::uint32_t physical_tile, std::span<const std::uint8_t> image,
                  std::uint8_t* out) {
  const std::uint64_t frames = frame_count(image.size());
  for (std::uint64_t k = 0; k < frames; ++k) {
    std::uint8_t* frame = out + k * FRAME_BYTES;
    mox_base::store_le<4>(frame, static_cast<std::uint32_t>(k));
    mox_base::store_le<4>(frame + 4, physical_tile);
    mox_base::store_le<4>(frame + 8, k + 1 == frames ? LAST_FRAME_FLAG : 0);
    mox_base::store_le<4>(frame + 12, 0);
    const std::uint64_t start = k * FRAME_PAYLOAD_BYTES;
    const std::uint64_t length = std::min<std::uint64_t>(FRAME_PAYLOAD_BYTES, image.size() - start);
    std::memcpy(frame + FRAME_HEADER_BYTES, image.data() + start, length);
    std::memset(frame + FRAME_HEADER_BYTES + length, 0, FRAME_PAYLOAD_BYTES - length);
    std::memset(frame + FRAME_BYTES - FRAME_TRAILER_BYTES, 0xff, FRAME_TRAILER_BYTES);
  }
}

}  // namespace detail

std::vector<std::uint8_t> frame_tile(std::uint32_t physical_tile,
                                     std::span<const std::uint8_t> image) {
  if (image.empty()) throw DriverError::invalid("cannot frame empty tile image");
  std::vector<std::uint8_t> framed(detail::frame_count(image.size()) * FRAME_BYTES);
  detail::write_frames(physical_tile, image, framed.data());
  return framed;
}

}  // namespace mox_driver
