// The shared little-endian helpers and the UTF-8 check.
#include <gtest/gtest.h>

#include <mox_base/little_endian.hpp>
#include <mox_base/utf8.hpp>

namespace {

TEST(LittleEndian, LoadsAndStoresLowByteFirst) {
  const std::uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(mox_base::load_le16(bytes), 0x0201u);
  EXPECT_EQ(mox_base::load_le32(bytes), 0x04030201u);
  EXPECT_EQ(mox_base::load_le64(bytes), 0x8807060504030201u);
  std::uint8_t out[8] = {};
  // Only the low three bytes go out, as DD, CC, BB; the top byte AA of the value is dropped.
  mox_base::store_le<3>(out, 0xAABBCCDDu);
  EXPECT_EQ(out[0], 0xDD);
  EXPECT_EQ(out[2], 0xBB);
  EXPECT_EQ(out[3], 0x00);  // only N bytes are written
  EXPECT_EQ(mox_base::le_bytes<4>(0x01020304), (std::array<std::uint8_t, 4>{4, 3, 2, 1}));
}

// A checked read succeeds exactly when all four bytes are inside, however large the
// offset (no wrap-around past the end).
TEST(LittleEndian, CheckedReadOnlyWhollyInside) {
  const std::uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05};
  struct Case {
    std::size_t size;
    std::uint64_t offset;
    std::optional<std::uint32_t> expected;
  };
  // With 5 bytes a read fits at offsets 0 and 1 only, since 1 + 4 = 5. The last two offsets probe
  // the wrap: UINT64_MAX + 4 becomes 3 and UINT64_MAX - 2 + 4 becomes 1, and both would pass a
  // plain test of end <= size.
  const Case cases[] = {
      {5, 0, 0x04030201u},           {5, 1, 0x05040302u},
      {5, 2, std::nullopt},          {5, 5, std::nullopt},
      {5, 6, std::nullopt},          {4, 0, 0x04030201u},
      {3, 0, std::nullopt},          {0, 0, std::nullopt},
      {5, UINT64_MAX, std::nullopt}, {5, UINT64_MAX - 2, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mox_base::read_le32(std::span(bytes, c.size), c.offset), c.expected)
        << c.size << " bytes at " << c.offset;
  }
}

TEST(Utf8, FirstInvalidByteAndReplacement) {
  // Each index is where the faulty sequence starts, not where the fault shows: for the cut
  // sequence it is 1, the lead byte, although the missing byte would be at 2.
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
      {"", std::nullopt},
      {"plain", std::nullopt},
      {"caf\xc3\xa9 \xe2\x82\xac", std::nullopt},
      {"ab\xff", 2},
      {"a\xc3", 1},             // cut sequence
      {"\xed\xa0\x80", 0},      // surrogate
      {"x\xc0\xaf", 1},         // overlong
      {"\xf4\x90\x80\x80", 0},  // beyond U+10FFFF
  };
  for (const auto& [text, index] : cases) {
    EXPECT_EQ(mox_base::first_invalid_utf8(text), index) << text;
    EXPECT_EQ(mox_base::valid_utf8(text), !index.has_value());
  }
  // The first character reports length 2, which leads to offset 2. There the stray 0xFF yields the
  // replacement character with length 1, so a loop that steps by the length still moves on.
  const std::string text = "\xc3\xa9\xff";
  EXPECT_EQ(mox_base::decode_utf8(text, 0).value, U'\u00e9');
  EXPECT_EQ(mox_base::decode_utf8(text, 0).length, 2u);
  EXPECT_EQ(mox_base::decode_utf8(text, 2).value, U'\uFFFD');
  EXPECT_EQ(mox_base::decode_utf8(text, 2).length, 1u);
}

}  // namespace
