// The secondary loader's frame: a 16-byte header, 992 image bytes, 16 bytes 0xff.
#include <algorithm>
#include <cstring>
#include <mox_base/little_endian.hpp>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/framing.hpp>

#include "frame_writer.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mox_driver {
namespace detail {
namespace {

// A run of image bytes: [begin, end) of the image, taken from `data`.
struct Piece {
  std::uint64_t begin;
  std::uint64_t end;
  const std::uint8_t* data;
};

// Frames are written in whole 16-byte blocks that bypass the caches: they are written
// once and read next by the device, so caching them would only cost a read of every
// line written and evict the image bytes still to be framed. A frame is 1024 bytes,
// so every block of a frame at a 16-byte boundary is one.
constexpr std::uint64_t kBlock = 16;

#if defined(__SSE2__)
void stream_block(std::uint8_t* to, __m128i value) {
  _mm_stream_si128(reinterpret_cast<__m128i*>(to), value);
}
void stream_block(std::uint8_t* to, const std::uint8_t* from) {
  stream_block(to, _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
}
// SSE2 hosts are little-endian: the words land as the frame lays them out.
void stream_header(std::uint8_t* frame, std::uint32_t number, std::uint32_t tile,
                   std::uint32_t flag) {
  stream_block(frame, _mm_set_epi32(0, static_cast<int>(flag), static_cast<int>(tile),
                                    static_cast<int>(number)));
}
void stream_trailer(std::uint8_t* at) { stream_block(at, _mm_set1_epi8(-1)); }
// Orders the streamed blocks before every later store, as ordinary stores are.
void end_streaming() { _mm_sfence(); }
#else
void stream_block(std::uint8_t* to, const std::uint8_t* from) { std::memcpy(to, from, kBlock); }
void stream_header(std::uint8_t* frame, std::uint32_t number, std::uint32_t tile,
                   std::uint32_t flag) {
  mox_base::store_le<4>(frame, number);
  mox_base::store_le<4>(frame + 4, tile);
  mox_base::store_le<4>(frame + 8, flag);
  mox_base::store_le<4>(frame + 12, 0);
}
void stream_trailer(std::uint8_t* at) { std::memset(at, 0xff, FRAME_TRAILER_BYTES); }
void end_streaming() {}
#endif

void stream_blocks(std::uint8_t* to, const std::uint8_t* from, std::uint64_t bytes) {
  for (std::uint64_t i = 0; i < bytes; i += kBlock) stream_block(to + i, from + i);
}

// The frames of the image of `length` bytes made of `pieces` (in address order, not
// overlapping) and zeros elsewhere; each byte at `out` (16-byte aligned) written once.
// A payload inside one piece is streamed straight from it; one that meets a gap or a
// piece's end is put together first.
void write_pieces(std::uint32_t physical_tile, std::span<const Piece> pieces, std::uint64_t length,
                  std::uint8_t* out) {
  const std::uint64_t frames = frame_count(length);
  auto piece = pieces.begin();
  for (std::uint64_t k = 0; k < frames; ++k) {
    std::uint8_t* frame = out + k * FRAME_BYTES;
    stream_header(frame, static_cast<std::uint32_t>(k), physical_tile,
                  k + 1 == frames ? LAST_FRAME_FLAG : 0);
    const std::uint64_t from = k * FRAME_PAYLOAD_BYTES;
    const std::uint64_t to = from + FRAME_PAYLOAD_BYTES;
    while (piece != pieces.end() && piece->end <= from) ++piece;
    if (piece != pieces.end() && piece->begin <= from && to <= piece->end) {
      stream_blocks(frame + FRAME_HEADER_BYTES, piece->data + (from - piece->begin),
                    FRAME_PAYLOAD_BYTES);
    } else {
      std::uint8_t payload[FRAME_PAYLOAD_BYTES];
      std::uint64_t at = from;
      for (auto p = piece; p != pieces.end() && p->begin < to; ++p) {
        const std::uint64_t lo = std::max(p->begin, at);
        const std::uint64_t hi = std::min(p->end, to);
        std::memset(payload + (at - from), 0, lo - at);
        std::memcpy(payload + (lo - from), p->data + (lo - p->begin), hi - lo);
        at = hi;
      }
      std::memset(payload + (at - from), 0, to - at);
      stream_blocks(frame + FRAME_HEADER_BYTES, payload, FRAME_PAYLOAD_BYTES);
    }
    stream_trailer(frame + FRAME_BYTES - FRAME_TRAILER_BYTES);
  }
  end_streaming();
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
