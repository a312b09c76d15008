// The front end's own value parsers and their error texts.
#include "value_parsers.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using mox_stack::parse_decimal_u32;
using mox_stack::parse_named_path;
using mox_stack::parse_symbol;
using mox_stack::parse_u32;

// Returns the text of the std::invalid_argument that call throws, or an empty string when it
// returns normally, so a parser that wrongly accepts its input shows up as a mismatch with the
// expected message. An exception of another type is not caught here and fails the test.
std::string error_of(auto&& call) {
  try {
    call();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

TEST(ParseU32, AcceptsLowerCaseHexPrefixAndDecimal) {
  // Both bases reach the top of the range: eight f digits and 4294967295 give the same UINT32_MAX.
  // A leading plus sign is part of the accepted syntax.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"0x50000", 0x50000},
      {"0x4C000", 0x4c000},
      {"327680", 327680},
      {"0xffffffff", UINT32_MAX},
      {"4294967295", UINT32_MAX},
      {"0", 0},
      {"+7", 7},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_u32(text), value) << text;
}

TEST(ParseU32, RejectsWithStandardIntegerMessages) {
  // An upper-case prefix is not taken as hex, so its X counts as a bad digit. "0x" leaves nothing
  // after the prefix and gets the message for empty text, while a lone "+" is a bad digit instead.
  // 0x100000000 and 4294967296 are the same value, one past the maximum.
  const std::pair<const char*, const char*> cases[] = {
      {"0X50000", "invalid digit found in string"},
      {"0x", "cannot parse integer from empty string"},
      {"", "cannot parse integer from empty string"},
      {"0x100000000", "number too large to fit in target type"},
      {"4294967296", "number too large to fit in target type"},
      {"12a", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {"0xg", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(error_of([&] { parse_u32(text); }), message) << text;
  }
}

TEST(ParseDecimal, RejectsHex) {
  EXPECT_EQ(parse_decimal_u32("16"), 16u);
  EXPECT_EQ(error_of([] { parse_decimal_u32("0x10"); }), "invalid digit found in string");
  EXPECT_EQ(mox_stack::parse_decimal_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(error_of([] { mox_stack::parse_decimal_u64("18446744073709551616"); }),
            "number too large to fit in target type");
}

TEST(ParseTileList, NumbersAndRangesSeparatedByCommas) {
  using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // A single number becomes a range with equal ends, and ranges keep the order of the text:
  // "5-5,1" stays {5, 5}, {1, 1} and is not sorted.
  EXPECT_EQ(mox_stack::parse_tile_list("0-63,128").ranges, (Ranges{{0, 63}, {128, 128}}));
  EXPECT_EQ(mox_stack::parse_tile_list("7").ranges, (Ranges{{7, 7}}));
  EXPECT_EQ(mox_stack::parse_tile_list("5-5,1").ranges, (Ranges{{5, 5}, {1, 1}}));
  for (const char* bad : {"", "1,", "-3", "3-1", "1-2-3", "a", "4294967296"}) {
    EXPECT_THROW(mox_stack::parse_tile_list(bad), std::invalid_argument) << bad;
  }
}

TEST(ParseNonnegativeReal, DecimalsAtLeastZero) {
  EXPECT_EQ(mox_stack::parse_nonnegative_real("2"), 2.0);
  EXPECT_EQ(mox_stack::parse_nonnegative_real("0.01"), 0.01);
  // Standard library conversions such as strtod accept "nan", "inf" and "0x1", so the parser has
  // to refuse these itself.
  for (const char* bad : {"", "-1", "nan", "inf", "1%", "0x1"}) {
    EXPECT_THROW(mox_stack::parse_nonnegative_real(bad), std::invalid_argument) << bad;
  }
}

TEST(ParseSymbol, SplitsAtTheFirstEquals) {
  // An empty name is allowed here, unlike in parse_named_path below.
  EXPECT_EQ(parse_symbol("=0x10"), (std::pair<std::string, std::uint32_t>{"", 16}));
  EXPECT_EQ(parse_symbol("main=4"), (std::pair<std::string, std::uint32_t>{"main", 4}));
  EXPECT_EQ(error_of([] { parse_symbol("foo"); }), "expected NAME=ADDRESS");
  // Only the first equals sign splits, so the number to parse is "0x10=2" and its second equals
  // sign is the invalid digit.
  EXPECT_EQ(error_of([] { parse_symbol("a=0x10=2"); }), "invalid digit found in string");
  EXPECT_EQ(error_of([] { parse_symbol("a="); }), "cannot parse integer from empty string");
}

TEST(ParseNamedPath, NeedsBothPartsAndKeepsTheRestVerbatim) {
  const auto [name, path] = parse_named_path("x=a=b");
  EXPECT_EQ(name, "x");
  EXPECT_EQ(path, "a=b");
  EXPECT_EQ(error_of([] { parse_named_path("x"); }), "expected NAME=PATH");
  // A missing equals sign and an empty side have separate messages.
  EXPECT_EQ(error_of([] { parse_named_path("=in.bin"); }), "expected non-empty NAME=PATH");
  EXPECT_EQ(error_of([] { parse_named_path("x="); }), "expected non-empty NAME=PATH");
}

TEST(ParseEnumerations, MapByName) {
  EXPECT_EQ(mox_stack::parse_profile_kind("compute"), mox_stack::ProfileKind::Compute);
  EXPECT_EQ(mox_stack::parse_profile_group("operation"), mox_stack::ProfileGroup::Operation);
  EXPECT_EQ(mox_stack::parse_profile_sort("maximum-cycles"), mox_stack::ProfileSort::MaximumCycles);
  EXPECT_NE(error_of([] { mox_stack::parse_profile_sort("Name"); }), "");
}

}  // namespace
