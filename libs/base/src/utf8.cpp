/*
 * Validates UTF-8 and renders text for a terminal with control characters escaped, leaving to
 * utf8proc whatever is not plain ASCII. The validator gives the byte offset at which the first bad
 * sequence starts. terminal_text walks its input through decode_utf8, which answers a bad byte
 * with a replacement of length 1, so the walk advances on malformed input too.
 */
#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mox_base/utf8.hpp>

namespace mox_base {
namespace {

const utf8proc_uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const utf8proc_uint8_t*>(text.data());
}

// Bytes from 0x80 up fail on either kind of char: negative when it is signed, above 0x7f when
// unsigned.
bool printable_ascii(char c) { return c >= 0x20 && c < 0x7f; }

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
      // The mask tests the top bit of all eight bytes at once, so byte order does not matter.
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
  // Length 1 marks a bad byte: a genuine U+FFFD in the text decodes with length 3. `at` must lie
  // below the text's size.
  if (length <= 0) return {U'\uFFFD', 1};
  return {static_cast<char32_t>(code_point), static_cast<std::size_t>(length)};
}

std::string terminal_text(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), printable_ascii)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (printable_ascii(text[at])) {
      out += text[at++];
      continue;
    }
    const CodePoint point = decode_utf8(text, at);
    const char32_t c = point.value;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else if (c == 0xfffd && point.length == 1) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(text, at, point.length);
    }
    at += point.length;
  }
  return out;
}

}  // namespace mox_base
