// UTF-8 decoding, the one check of text for every reader (package and profile texts,
// ELF names) and for the report's quoting and path display; and the one terminal-safe
// form of untrusted text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mox_base {

// Index of the first byte where `text` stops being valid UTF-8; nullopt when all of it is.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

inline bool valid_utf8(std::string_view text) { return !first_invalid_utf8(text).has_value(); }

struct CodePoint {
  char32_t value;      // U+FFFD for a byte that begins no valid sequence
  std::size_t length;  // bytes consumed: the sequence, or 1 for an invalid byte
};

// The character starting at `at` (< text.size()).
CodePoint decode_utf8(std::string_view text, std::size_t at);

// `text` as it may stand unquoted on a terminal line (log fields, untrusted report
// values): control characters (C0, DEL and C1) become escapes ("\n", "\r", "\t", else
// "\u{hex}", the reports' form), so the text can neither start a line of its own nor
// drive the terminal; a byte that is not UTF-8 becomes U+FFFD. Everything else,
// non-ASCII letters included, stays byte for byte.
std::string terminal_text(std::string_view text);

}  // namespace mox_base
