// Running one SDK tool as a child process to completion. Standard input and error are
// inherited, and standard output too unless it is sent to a file, so the tools' own
// messages reach the user directly.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mox_elf {

struct ProcessCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // Standard output goes to this file, created or truncated by run().
  std::optional<std::filesystem::path> output;
};

// Starts the process and waits for it. Failure to start or wait (a missing program,
// an output file that cannot be created) is Io; a process that does not exit with
// status 0 is Tool "{name} exited with {status}".
void run(const ProcessCommand& command, const std::string& name);

// The platform's description of a wait status: "exit status: 3",
// "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string describe_wait_status(int status);

}  // namespace mox_elf
