/*
 * Runs an external program and waits for it, turning every outcome but exit status 0 into an
 * exception. run() optionally opens a file for the child's standard output, spawns the child with
 * the current environment, and reports a failed wait status through describe_wait_status(). System
 * call failures become I/O errors, while a child that fails becomes a tool error.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mox_base/file.hpp>
#include <mox_elf/elf_error.hpp>
#include <mox_elf/process.hpp>

extern char** environ;

namespace mox_elf {
namespace {

// Ties the file actions to a scope, so they are destroyed on the throwing paths of run() as well.
// Copying is disabled because two owners would destroy the same actions twice.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

// Exit code 1 gives "exit status: 1", and a kill by signal 9 gives "signal: 9 (SIGKILL)".
std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    const char* abbreviation = sigabbrev_np(number);
    std::string text = abbreviation != nullptr
                           ? fmt::format("signal: {} (SIG{})", number, abbreviation)
                           : fmt::format("signal: {}", number);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognized wait status: {} ({:#x})", status, status);
}

void run(const ProcessCommand& command, const std::string& name) {
  mox_base::File output;
  if (command.output) {
    // O_TRUNC empties an existing file before the child starts, so a failed run doesn't preserve
    // its old contents.
    const int fd = ::open(command.output->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) ElfError::throw_io(errno);
    output = mox_base::File(fd);
  }

  SpawnActions actions;
  if (output.fd() >= 0) posix_spawn_file_actions_adddup2(actions.get(), output.fd(), STDOUT_FILENO);

  std::vector<std::string> words{command.program.string()};
  words.insert(words.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  // argv points into the strings in words, which must stay alive and unmodified until the spawn
  // call returns.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, command.program.c_str(), actions.get(), nullptr, argv.data(), environ);
  // posix_spawn() returns its error code directly rather than through errno.
  if (spawned != 0) ElfError::throw_io(spawned);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal handled by this process can interrupt the wait; retrying keeps the child from being
    // left unreaped.
    if (errno != EINTR) ElfError::throw_io(errno);
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    throw ElfError::tool(fmt::format("{} exited with {}", name, describe_wait_status(status)));
  }
}

}  // namespace mox_elf
