// The report helpers every subcommand prints through, so each value kind has one
// textual form: quoted strings, number lists, hex, paths, and the line itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "arguments.hpp"

namespace mox_stack {

// `text` in double quotes with \" \\ \n \r \t \0 escapes and \u{hex} for other
// control or non-printable characters; everything else as it is.
std::string quoted(std::string_view text);

// "[1, 2, 3]"; "[]" when empty.
std::string list_form(std::span<const std::uint32_t> values);

// "0x" and lower-case hex without leading zeros.
std::string hex(std::uint64_t value);

// The path as the user wrote it, bytes that are not UTF-8 as U+FFFD.
std::string display_path(const Path& path);

// Writes one report line (a newline is added) to standard output.
void print_line(std::string_view line);
// Writes text as it is to standard output.
void print_text(std::string_view text);

}  // namespace mox_stack
