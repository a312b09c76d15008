/*
 * Turns values into report text and writes it to standard output. Strings and paths are both
 * decoded by for_each_character and encoded again by append_utf8, so malformed input still yields
 * valid UTF-8; quoted escapes what a terminal would hide, display_path does not.
 */
#include "report.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cstdio>
#include <mox_base/utf8.hpp>

namespace mox_stack {
namespace {

bool printable(utf8proc_int32_t code_point) {
  if (code_point == ' ') return true;
  switch (utf8proc_category(code_point)) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

void append_utf8(std::string& out, utf8proc_int32_t code_point) {
  utf8proc_uint8_t buffer[4];
  const auto length = utf8proc_encode_char(code_point, buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// Calls `each(code_point)` for every character, U+FFFD for each undecodable byte.
template <typename Each>
void for_each_character(std::string_view text, Each each) {
  for (std::size_t index = 0; index < text.size();) {
    const mox_base::CodePoint c = mox_base::decode_utf8(text, index);
    each(static_cast<utf8proc_int32_t>(c.value));
    // The step must be at least 1 even for a bad byte, or the loop would not end.
    index += c.length;
  }
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for_each_character(text, [&](utf8proc_int32_t c) {
    // Quote and backslash are printable, so they must be caught before that test. Each return ends
    // only this character's call.
    switch (c) {
      case '"':
        out += "\\\"";
        return;
      case '\\':
        out += "\\\\";
        return;
      case '\n':
        out += "\\n";
        return;
      case '\r':
        out += "\\r";
        return;
      case '\t':
        out += "\\t";
        return;
      case '\0':
        out += "\\0";
        return;
      default:
        break;
    }
    if (printable(c)) {
      append_utf8(out, c);
    } else {
      out += fmt::format("\\u{{{:x}}}", c);
    }
  });
  out += '"';
  return out;
}

std::string list_form(std::span<const std::uint32_t> values) {
  return fmt::format("[{}]", fmt::join(values, ", "));
}

std::string hex(std::uint64_t value) { return fmt::format("0x{:x}", value); }

std::string display_path(const Path& path) {
  std::string out;
  for_each_character(path.native(), [&](utf8proc_int32_t c) { append_utf8(out, c); });
  return out;
}

void print_line(std::string_view line) {
  // Written by length, so the view needs no terminator and embedded NULs are kept.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

void print_text(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace mox_stack
