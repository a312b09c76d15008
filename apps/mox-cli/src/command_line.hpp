// Command-line parsing into Arguments.
#pragma once

#include <variant>

#include "arguments.hpp"

namespace mox_stack {

inline constexpr const char* kProgramName = "mox-cli";
inline constexpr const char* kProgramVersion = "0.1.0";

// The parsed arguments, or the exit status after help, version or a usage error has
// been printed (0 for help and version on standard output, 2 for usage errors and
// for no arguments at all, both on standard error).
std::variant<Arguments, int> parse_command_line(int argc, const char* const* argv);

}  // namespace mox_stack
