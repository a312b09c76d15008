// The bash completion script of mox-cli, written from its command model: subcommand
// names, each subcommand's options, file names for path arguments, the values of
// enumerated options and subcommand names for "help".
#pragma once

#include <string>

#include "command_line.hpp"

namespace mox_stack {

// A script that defines the function _mox_cli and registers it for mox-cli.
std::string bash_completion(const CommandModel& model);

}  // namespace mox_stack
