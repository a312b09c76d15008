// The front end's own value parsers. Each returns the value or throws
// std::invalid_argument carrying the error text the user sees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arguments.hpp"

namespace mox_stack {

// "0x" followed by hexadecimal digits, or decimal digits.
std::uint32_t parse_u32(std::string_view text);
// NAME=ADDRESS, the address by parse_u32; the name may be empty.
std::pair<std::string, std::uint32_t> parse_symbol(std::string_view text);
// NAME=PATH with both parts non-empty; the path may contain "=".
std::pair<std::string, Path> parse_named_path(std::string_view text);

// Decimal digits only, range-checked to the type's width.
std::uint32_t parse_decimal_u32(std::string_view text);
std::uint64_t parse_decimal_u64(std::string_view text);

ProfileKind parse_profile_kind(std::string_view text);
ProfileGroup parse_profile_group(std::string_view text);
ProfileSort parse_profile_sort(std::string_view text);
ProfileDiffSort parse_profile_diff_sort(std::string_view text);

// Tiles and inclusive tile ranges separated by commas, such as "0-63,128".
TileList parse_tile_list(std::string_view text);

// A finite decimal number at least 0, such as "2" or "0.01".
double parse_nonnegative_real(std::string_view text);

// The command-line values of an enumeration above, in order.
template <typename Enum>
std::vector<std::string_view> value_names();
template <>
std::vector<std::string_view> value_names<ProfileKind>();
template <>
std::vector<std::string_view> value_names<ProfileGroup>();
template <>
std::vector<std::string_view> value_names<ProfileSort>();
template <>
std::vector<std::string_view> value_names<ProfileDiffSort>();

}  // namespace mox_stack
