/*
 * Turns command-line text into integers, symbol and path pairs, tile lists, real numbers and
 * enumeration values. Integer parsing, including the parts of a tile list and the address of a
 * symbol, ends in one digit loop that takes a radix and an upper bound. Each enumeration has one
 * name table, which serves both to parse a value and to list the accepted names, so the two stay
 * in step. No state is kept between calls.
 */
#include "value_parsers.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace mox_stack {
namespace {

// Unsigned integer in `radix` with an optional leading "+", failing with the
// standard integer-parsing texts; the first offending character decides.
std::uint64_t parse_unsigned(std::string_view text, unsigned radix, std::uint64_t max) {
  if (text.empty()) throw std::invalid_argument("cannot parse integer from empty string");
  std::string_view digits = text;
  // A lone "+" is kept, so it fails below as an invalid digit rather than yielding 0.
  if (digits.front() == '+' && digits.size() > 1) digits.remove_prefix(1);
  std::uint64_t value = 0;
  for (const char c : digits) {
    // Starting at the radix makes punctuation, signs and spaces fail the range check, just as "a"
    // (10) does in decimal.
    unsigned digit = radix;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<unsigned>(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<unsigned>(c - 'A') + 10;
    }
    if (digit >= radix) throw std::invalid_argument("invalid digit found in string");
    // Checked before multiplying, so the value never wraps. With a maximum of 4294967295 in
    // decimal, 429496729 may take a final 5 (limit 429496729) but not a 6 (limit 429496728).
    if (value > (max - digit) / radix) {
      throw std::invalid_argument("number too large to fit in target type");
    }
    value = value * radix + digit;
  }
  return value;
}

template <typename Enum, std::size_t N>
Enum parse_enum(std::string_view text,
                const std::array<std::pair<std::string_view, Enum>, N>& table) {
  // The match is exact and case-sensitive; when no row fits, the error lists the names in table
  // order.
  for (const auto& [name, value] : table) {
    if (name == text) return value;
  }
  std::string message = "possible values: ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) message += ", ";
    message += table[i].first;
  }
  throw std::invalid_argument(message);
}

// The returned views point at the tables' string literals, so they outlive the call.
template <typename Enum, std::size_t N>
std::vector<std::string_view> names_of(
    const std::array<std::pair<std::string_view, Enum>, N>& table) {
  std::vector<std::string_view> names;
  for (const auto& entry : table) names.push_back(entry.first);
  return names;
}

// The stated size must equal the number of rows: a larger one would leave an entry with an empty
// name, which empty text would then match.
constexpr std::array<std::pair<std::string_view, ProfileKind>, 4> kProfileKinds{{
    {"compute", ProfileKind::Compute},
    {"exchange", ProfileKind::Exchange},
    {"synchronization", ProfileKind::Synchronization},
    {"idle", ProfileKind::Idle},
}};

constexpr std::array<std::pair<std::string_view, ProfileGroup>, 5> kProfileGroups{{
    {"kind", ProfileGroup::Kind},
    {"kernel", ProfileGroup::Kernel},
    {"operation", ProfileGroup::Operation},
    {"phase", ProfileGroup::Phase},
    {"tile", ProfileGroup::Tile},
}};

constexpr std::array<std::pair<std::string_view, ProfileSort>, 5> kProfileSorts{{
    {"phase-cycles", ProfileSort::PhaseCycles},
    {"work-cycles", ProfileSort::WorkCycles},
    {"maximum-cycles", ProfileSort::MaximumCycles},
    {"samples", ProfileSort::Samples},
    {"name", ProfileSort::Name},
}};

constexpr std::array<std::pair<std::string_view, ProfileDiffSort>, 4> kProfileDiffSorts{{
    {"change", ProfileDiffSort::Change},
    {"phase-cycles", ProfileDiffSort::PhaseCycles},
    {"work-cycles", ProfileDiffSort::WorkCycles},
    {"name", ProfileDiffSort::Name},
}};

}  // namespace

std::uint32_t parse_u32(std::string_view text) {
  // Only a lowercase prefix selects hexadecimal: "0X10" is read as decimal and fails at the "X",
  // and a bare "0x" gives the empty-string error.
  if (text.starts_with("0x")) {
    return static_cast<std::uint32_t>(parse_unsigned(text.substr(2), 16, UINT32_MAX));
  }
  return static_cast<std::uint32_t>(parse_unsigned(text, 10, UINT32_MAX));
}

std::pair<std::string, std::uint32_t> parse_symbol(std::string_view text) {
  // The first "=" splits, so a second one lands in the address and fails as a digit.
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) throw std::invalid_argument("expected NAME=ADDRESS");
  return {std::string(text.substr(0, eq)), parse_u32(text.substr(eq + 1))};
}

std::pair<std::string, Path> parse_named_path(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) throw std::invalid_argument("expected NAME=PATH");
  const auto name = text.substr(0, eq);
  const auto path = text.substr(eq + 1);
  if (name.empty() || path.empty()) throw std::invalid_argument("expected non-empty NAME=PATH");
  return {std::string(name), Path(std::string(path))};
}

std::uint32_t parse_decimal_u32(std::string_view text) {
  return static_cast<std::uint32_t>(parse_unsigned(text, 10, UINT32_MAX));
}

std::uint64_t parse_decimal_u64(std::string_view text) {
  return parse_unsigned(text, 10, UINT64_MAX);
}

ProfileKind parse_profile_kind(std::string_view text) { return parse_enum(text, kProfileKinds); }
ProfileGroup parse_profile_group(std::string_view text) { return parse_enum(text, kProfileGroups); }
ProfileSort parse_profile_sort(std::string_view text) { return parse_enum(text, kProfileSorts); }
ProfileDiffSort parse_profile_diff_sort(std::string_view text) {
  return parse_enum(text, kProfileDiffSorts);
}

// Ranges keep the order and overlaps of the text: "0-63,128" becomes (0, 63) and (128, 128).
TileList parse_tile_list(std::string_view text) {
  TileList list;
  auto& ranges = list.ranges;
  while (true) {
    const auto comma = text.find(',');
    // Without a comma the length is npos, which takes the rest of the text. Empty text or a
    // trailing comma leaves an empty item, which the integer parser rejects.
    const auto item = text.substr(0, comma);
    const auto dash = item.find('-');
    const std::uint32_t first = parse_decimal_u32(item.substr(0, dash));
    const std::uint32_t last =
        dash == std::string_view::npos ? first : parse_decimal_u32(item.substr(dash + 1));
    if (last < first) throw std::invalid_argument("a tile range ends before it starts");
    ranges.emplace_back(first, last);
    if (comma == std::string_view::npos) return list;
    text.remove_prefix(comma + 1);
  }
}

double parse_nonnegative_real(std::string_view text) {
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects trailing text such as "2x". std::from_chars also accepts "inf" and
  // "nan", and NaN would pass the sign test, hence the finiteness check.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
      value < 0.0) {
    throw std::invalid_argument("expected a non-negative decimal number");
  }
  return value;
}

template <>
std::vector<std::string_view> value_names<ProfileKind>() {
  return names_of(kProfileKinds);
}
template <>
std::vector<std::string_view> value_names<ProfileGroup>() {
  return names_of(kProfileGroups);
}
template <>
std::vector<std::string_view> value_names<ProfileSort>() {
  return names_of(kProfileSorts);
}
template <>
std::vector<std::string_view> value_names<ProfileDiffSort>() {
  return names_of(kProfileDiffSorts);
}

}  // namespace mox_stack
