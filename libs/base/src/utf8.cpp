#include <utf8proc.h>

#include <cstdint>
#include <cstring>

#include <mox_base/utf8.hpp>

namespace mox_base {
namespace {

const utf8proc_uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const utf8proc_uint8_t*>(text.data());
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  const auto* bytes = bytes_of(text);
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t index = 0;
  while (index < size) {
    // Eight ASCII bytes at a time: most text is names and numbers.
    while (index + 8 <= size) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes + index, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      index += 8;
    }
    if (index == size) break;
    if (bytes[index] < 0x80) {  // ASCII, the common case, without a call
      ++index;
      continue;
    }
    utf8proc_int32_t code_point = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(bytes + index, size - index, &code_point);
    if (length <= 0) return static_cast<std::size_t>(index);
    index += length;
  }
  return std::nullopt;
}

CodePoint decode_utf8(std::string_view text, std::size_t at) {
  utf8proc_int32_t code_point = 0;
  const utf8proc_ssize_t length = utf8proc_iterate(
      bytes_of(text) + at, static_cast<utf8proc_ssize_t>(text.size() - at), &code_point);
  if (length <= 0) return {U'\uFFFD', 1};
  return {static_cast<char32_t>(code_point), static_cast<std::size_t>(length)};
}

}  // namespace mox_base
