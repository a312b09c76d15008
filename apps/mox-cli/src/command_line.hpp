// Command-line parsing into Arguments.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "subcommands.hpp"

namespace mox_stack {

inline constexpr const char* kProgramName = "mox-cli";
inline constexpr const char* kProgramVersion = "0.1.0";

// The parsed arguments, or the exit status after help, version or a usage error has
// been printed (0 for help and version on standard output, 2 for usage errors and
// for no arguments at all, both on standard error).
std::variant<Arguments, int> parse_command_line(int argc, const char* const* argv);

// The command line as data, read from the definitions the parser itself uses, so
// that what is generated from it (the shell completion) cannot fall behind.
struct SubcommandModel {
  std::string name;
  std::vector<ArgumentModel> arguments;  // in definition order, help flag included
};

struct CommandModel {
  std::vector<ArgumentModel> options;  // of the program itself (help, version)
  std::vector<SubcommandModel> subcommands;
};

CommandModel command_model();

}  // namespace mox_stack
