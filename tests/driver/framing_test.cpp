/*
 * Checks how a tile image is cut into 1024-byte frames, and that the two ways of producing them
 * agree. frame_tile works on a flat image and is tested field by field over several lengths; its
 * output then serves as the reference for write_segment_frames, which builds the same frames
 * straight from a tile's segments. Refusal of an empty image and the exchange block address and
 * control words are tested separately.
 */
#include <gtest/gtest.h>

#include <mox_base/little_endian.hpp>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/loader.hpp>
#include <numeric>

#include "frame_writer.hpp"
#include "package_builder.hpp"

namespace {

using mox_driver::frame_tile;

std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return mox_base::read_le32(bytes, offset).value();
}

std::vector<std::uint8_t> counting_image(std::size_t length) {
  std::vector<std::uint8_t> image(length);
  // Bytes count up from 1 and wrap at 256. As 992 is not a multiple of 256, neighbouring frames
  // start differently (1, then 225), so a payload taken from the wrong offset is noticed.
  std::iota(image.begin(), image.end(), std::uint8_t{1});
  return image;
}

// last_payload is the number of image bytes in the final frame; 1000 bytes give 2 frames with 8 in
// the last.
struct FramingCase {
  std::size_t image_bytes;
  std::size_t frames;
  std::size_t last_payload;
};

class FrameTile : public testing::TestWithParam<FramingCase> {};

TEST_P(FrameTile, LaysOutHeaderPayloadPaddingAndTrailer) {
  const auto [length, frames, last_payload] = GetParam();
  const auto image = counting_image(length);
  const auto framed = frame_tile(77, image);
  // Each frame is 16 header bytes, 992 payload bytes and 16 trailer bytes.
  ASSERT_EQ(framed.size(), frames * 1024);
  for (std::size_t k = 0; k < frames; ++k) {
    const std::size_t base = 1024 * k;
    EXPECT_EQ(word_at(framed, base), k);
    EXPECT_EQ(word_at(framed, base + 4), 77u);
    // Only the last frame carries the flag, so a single frame has index 0 and the flag together.
    EXPECT_EQ(word_at(framed, base + 8), k + 1 == frames ? 0x08000000u : 0u);
    EXPECT_EQ(word_at(framed, base + 12), 0u);
    const std::size_t payload = k + 1 == frames ? last_payload : 992;
    EXPECT_TRUE(std::equal(framed.begin() + base + 16, framed.begin() + base + 16 + payload,
                           image.begin() + 992 * k));
    // For a full payload this range is empty, and the check passes trivially.
    EXPECT_TRUE(std::all_of(framed.begin() + base + 16 + payload, framed.begin() + base + 1008,
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(framed.begin() + base + 1008, framed.begin() + base + 1024,
                            [](std::uint8_t b) { return b == 0xff; }));
  }
}

// 992 image bytes fit one frame; a 1000-byte image needs a second one.
INSTANTIATE_TEST_SUITE_P(Lengths, FrameTile,
                         testing::Values(FramingCase{1, 1, 1}, FramingCase{992, 1, 992},
                                         FramingCase{993, 2, 1}, FramingCase{1000, 2, 8},
                                         FramingCase{16692, 17, 16692 - 16 * 992}));

// Framing straight from the segments gives the bytes of framing the flat image:
// segments out of address order, gaps, data shorter than its memory, a piece that
// spans frames, an image padded to the minimum, images ending on a frame's edge.
TEST(SegmentFrames, SameBytesAsFramingTheFlatImage) {
  struct Piece {
    std::uint32_t address;
    std::uint32_t memory_size;
    std::uint32_t data_size;
  };
  struct Case {
    std::vector<Piece> segments;
    std::uint64_t minimum;  // the image is padded to at least this length
  };
  // Common base address: a segment at b starts at image offset 0. In the sixth case the second
  // segment starts at offset 991, so its two bytes fall into different frames.
  const std::uint32_t b = 0x4c010;
  const Case cases[] = {
      {{{b, 16, 16}}, 1},
      {{{b, 992, 992}}, 1},
      {{{b, 1984, 1984}}, 1},
      {{{b, 5000, 3000}}, 1},
      {{{b + 4000, 100, 100}, {b, 10, 10}}, 1},
      {{{b, 991, 991}, {b + 991, 2, 2}}, 1},
      {{{b, 300, 300}, {b + 2000, 5000, 4000}, {b + 1000, 0, 0}}, 1},
      {{{b, 64, 64}}, 0x4134},
      {{{b, 0x4134, 0x4134}}, 0x4134},
  };
  std::uint8_t fill = 1;
  for (const auto& c : cases) {
    std::vector<mox_package::Segment> segments;
    for (const auto& piece : c.segments) {
      std::string data(piece.data_size, '\0');
      // Setting the low bit keeps every data byte nonzero, so lost data cannot pass for zero
      // padding.
      for (auto& byte : data) byte = static_cast<char>(fill++ | 1);
      segments.push_back(mox_test::segment(piece.address, piece.memory_size, data));
    }
    mox_package::Application app;
    app.tiles.push_back(mox_test::tile(9, segments));
    auto image = app.tile_image(9);
    // Pads short images only; 64 bytes grow to 0x4134, which is 16692 bytes or 17 frames.
    if (image.size() < c.minimum) image.resize(c.minimum, 0);
    const auto expected = frame_tile(9, image);
    std::vector<std::uint8_t> framed(expected.size(), 0x5a);  // every byte must be written
    // The function gets a bare pointer, so the buffer must already have the full framed size.
    mox_driver::detail::write_segment_frames(9, segments, b, image.size(), framed.data());
    EXPECT_EQ(framed, expected) << "case with " << c.segments.size() << " segments, first "
                                << c.segments.front().memory_size;
  }
}

TEST(FrameTileErrors, RefusesAnEmptyImage) {
  try {
    frame_tile(0, {});
    // Without this line a call that throws nothing would pass.
    FAIL() << "framed an empty image";
  } catch (const mox_driver::DriverError& error) {
    EXPECT_STREQ(error.what(), "invalid device data: cannot frame empty tile image");
  }
}

TEST(ExchangeBlocks, AddressesAndControlWords) {
  EXPECT_EQ(mox_driver::xb::address(0), 0x5404u);
  // The expected addresses fit two groups of eight with a step of 0x400: 0x5404 + 7 * 0x400 is
  // 0x7004, and the second group starts at 0x1b804.
  EXPECT_EQ(mox_driver::xb::address(7), 0x7004u);
  EXPECT_EQ(mox_driver::xb::address(8), 0x1b804u);
  EXPECT_EQ(mox_driver::xb::address(15), 0x1d404u);
  EXPECT_EQ(mox_driver::xb::control(0), 0x2u);
  // The expected words fit the six-bit value repeated at bits 3, 9, 15 and 21, with 0x2 added: 1
  // gives 0x208208 + 2.
  EXPECT_EQ(mox_driver::xb::control(1), 0x20820au);
  EXPECT_EQ(mox_driver::xb::control(63), 0x7fffffau);
  EXPECT_EQ(mox_driver::xb::control(64), 0x2u);  // only the low six bits count
}

}  // namespace
