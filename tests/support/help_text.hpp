// What `mox-cli --help` and `mox-cli SUBCOMMAND --help` list, read back from the
// program's own help text: the reference that generated and written documentation is
// checked against.
#pragma once

#include <string>
#include <vector>

namespace mox_test {

// The subcommands listed by `mox-cli --help`, in order.
std::vector<std::string> subcommands_in_help();

// The arguments listed by `mox-cli SUBCOMMAND --help`: every option name ("-o",
// "--output", "--help") and every positional name ("PROFILE"), in order.
std::vector<std::string> arguments_in_help(const std::string& subcommand);

}  // namespace mox_test
