// The secondary loader's frame: a 16-byte header, 992 image bytes, 16 bytes 0xff.
#include <algorithm>
#include <cstring>
#include <mox_base/little_endian.hpp>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/framing.hpp>

#include "frame_writer.hpp"

namespace mox_driver {
namespace detail {
namespace {

// A run of image bytes: [begin, end) of the image, taken from `data`.
struct Piece {
  std::uint64_t begin;
  std::uint64_t end;
  const std::uint8_t* data;
};

// The frames of the image of `length` bytes made of `pieces` (in address order, not
// overlapping) and zeros elsewhere; each byte at `out` written once.
void write_pieces(std::uint32_t physical_tile, std::span<const Piece> pieces, std::uint64_t length,
                  std::uint8_t* out) {
  const std::uint64_t frames = frame_count(length);
  auto piece = pieces.begin();
  for (std::uint64_t k = 0; k < frames; ++k) {
    std::uint8_t* frame = out + k * FRAME_BYTES;
    mox_base::store_le<4>(frame, static_cast<std::uint32_t>(k));
    mox_base::store_le<4>(frame + 4, physical_tile);
    mox_base::store_le<4>(frame + 8, k + 1 == frames ? LAST_FRAME_FLAG : 0);
    mox_base::store_le<4>(frame + 12, 0);
    std::uint8_t* payload = frame + FRAME_HEADER_BYTES;
    const std::uint64_t from = k * FRAME_PAYLOAD_BYTES;
    const std::uint64_t to = from + FRAME_PAYLOAD_BYTES;
    std::uint64_t at = from;
    while (piece != pieces.end() && piece->end <= at) ++piece;
    for (auto p = piece; p != pieces.end() && p->begin < to; ++p) {
      const std::uint64_t lo = std::max(p->begin, at);
      const std::uint64_t hi = std::min(p->end, to);
      std::memset(payload + (at - from), 0, lo - at);
      std::memcpy(payload + (lo - from), p->data + (lo - p->begin), hi - lo);
      at = hi;
    }
    std::memset(payload + (at - from), 0, to - at);
    std::memset(frame + FRAME_BYTES - FRAME_TRAILER_BYTES, 0xff, FRAME_TRAILER_BYTES);
  }
}

}  // namespace

void write_frames(std::uint32_t physical_tile, std::span<const std::uint8_t> image,
                  std::uint8_t* out) {
  const Piece whole{0, image.size(), image.data()};
  write_pieces(physical_tile, {&whole, 1}, image.size(), out);
}

void write_segment_frames(std::uint32_t physical_tile,
                          std::span<const mox_package::Segment> segments, std::uint32_t base,
                          std::uint64_t length, std::uint8_t* out) {
  std::vector<Piece> pieces;
  pieces.reserve(segments.size());
  for (const auto& segment : segments) {
    const std::uint64_t at = segment.address - base;
    const std::uint64_t end = at + std::min<std::uint64_t>(segment.data.size(), length - at);
    if (end > at) pieces.push_back({at, end, segment.data.data()});
  }
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.begin < b.begin; });
  write_pieces(physical_tile, pieces, length, out);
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
