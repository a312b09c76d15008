// Prints mox-cli's bash completion script, generated at build time from the
// program's own command definitions.
#include <cstdio>

#include "bash_completion.hpp"

int main() {
  const std::string script = mox_stack::bash_completion(mox_stack::command_model());
  return std::fwrite(script.data(), 1, script.size(), stdout) == script.size() &&
                 std::fflush(stdout) == 0
             ? 0
             : 1;
}
