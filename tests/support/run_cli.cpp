/*
 * Starts a child process with a controlled environment, collects its output and reports how it
 * ended, and offers the small file helpers that tests need around that. run_program builds the
 * environment and argument arrays first, then takes one of two routes: a pseudo-terminal with fork
 * and exec, or three pipes with posix_spawn. Either way output is read to its end before the child
 * is waited for, since a child blocked on a full pipe or terminal would not exit.
 */
#include "run_cli.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace mox_test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC defines this macro, while Clang answers through __has_feature. That test is nested because a
// compiler without __has_feature couldn't parse it in the same condition.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Sets this process's address-space limit for the length of a spawn, so that only the
// child runs under it.
class SpawnLimit {
 public:
  // The limit applies to the whole process, other threads included, and a child inherits it when
  // it is created. Just the soft limit is lowered, and the hard limit stays, so the destructor can
  // raise it again without privileges. A request above the hard limit is cut down to it.
  explicit SpawnLimit(std::uint64_t bytes) {
    if (bytes == 0 || kAddressSanitizer) return;
    if (::getrlimit(RLIMIT_AS, &previous_) != 0) throw std::runtime_error("getrlimit failed");
    rlimit limited = previous_;
    limited.rlim_cur = std::min<rlim_t>(bytes, previous_.rlim_max);
    if (::setrlimit(RLIMIT_AS, &limited) != 0) throw std::runtime_error("setrlimit failed");
    // Set last, so the destructor restores previous_ only when it holds real values and the limit
    // was changed.
    active_ = true;
  }
  ~SpawnLimit() {
    if (active_) ::setrlimit(RLIMIT_AS, &previous_);
  }
  SpawnLimit(const SpawnLimit&) = delete;
  SpawnLimit& operator=(const SpawnLimit&) = delete;

 private:
  rlimit previous_{};
  bool active_ = false;
};

}  // namespace

CliResult run_cli(const std::vector<std::string>& args, const CliOptions& options) {
  return run_program(MOX_CLI_BINARY, args, options);
}

CliResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const CliOptions& options) {
  std::map<std::string, std::string> environment;
  // Entries are split at the first "=", so "A=b=c" becomes the name A with the value "b=c".
  // Entries without "=" are dropped.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto eq = text.find('=');
    if (eq != std::string::npos) environment[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const char* name : {"MOX_LOG", "MOX_LOG_FORMAT", "NO_COLOR", "BRENLO_SDK_ENABLED"}) {
    environment.erase(name);
  }
  // The order decides who wins: the default comes after the scrub, `unset` can remove the default
  // again, and `environment` overrides both.
  environment["MOX_LOG"] = "off";
  for (const auto& name : options.unset) environment.erase(name);
  for (const auto& [name, value] : options.environment) environment[name] = value;

  std::vector<std::string> env_text;
  for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
  // Pointers are taken after env_text is complete, because growing the vector moves its strings
  // and would leave earlier pointers dangling. The same holds for argv below.
  std::vector<char*> envp;
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);

  // This route uses `cwd` and the environment but not the options for standard input, redirection,
  // the memory limit or signals, and leaves peak_rss_kib at 0.
  if (options.terminal) {
    // Both output streams share the terminal; its text is reported as `out`.
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    // The child leaves through _exit so that it doesn't run the test's exit handlers or flush its
    // copied buffers. Status 126 means the directory change failed, 127 that the program could not
    // be started.
    if (pid == 0) {
      if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    CliResult result;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;  // EIO once the child has closed the terminal
      result.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // File actions run in the order added, so the duplicates exist before the originals are closed.
  // The child must also drop in_pipe[1], or its own copy would keep its standard input from
  // reaching the end.
  for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  // Descriptor 1 is replaced after the pipe was put there, so `out` stays empty in both cases.
  // O_CREAT is not given, so stdout_path must already exist.
  if (options.stdout_closed) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else if (!options.stdout_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path.c_str(), O_WRONLY, 0);
  }
  // Added last, so a relative stdout_path is resolved against the test's directory and not against
  // `cwd`.
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  }
  pid_t pid = 0;
  int spawned = 0;
  {
    // The inner scope ends the limit as soon as the child exists, before this process allocates
    // more.
    const SpawnLimit limit(options.address_space_limit);
    spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  }
  // The parent's copies of the child's ends must go, or the output pipes would never report their
  // end and the loop below would wait forever.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawnp returns the error number instead of setting errno.
  if (spawned != 0)
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(spawned));

  // Without text the pipe is simply closed, and the child reads end of file at once.
  if (!options.stdin_text.empty()) {
    [[maybe_unused]] auto n =
        ::write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
  }
  ::close(in_pipe[1]);

  CliResult result;
  // Both streams are watched together, because reading one to its end first could leave the child
  // blocked on the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  bool signalled = false;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, which is how a finished stream is retired. A hang-up sets
      // revents without being asked for, so the read below runs and returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      }
    }
    // The whole output so far is searched, so a text split across two reads is still found. An
    // empty text matches immediately, and the signal then goes out after the first round.
    if (!signalled && options.signal != 0 &&
        result.out.find(options.signal_after_output) != std::string::npos) {
      ::kill(pid, options.signal);
      signalled = true;
    }
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  // A child ended by SIGKILL, signal 9, is reported as 137, following the shell's convention.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.peak_rss_kib = usage.ru_maxrss;
  return result;
}

TempDir::TempDir() {
  std::random_device random;
  // The process id separates test programs running at once, and the random number separates
  // directories within one of them.
  path_ = std::filesystem::temp_directory_path() /
          ("mox-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The overload with an error code is used because an exception must not leave a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  // One check covers opening and writing, since a stream that failed to open ignores the write and
  // stays failed.
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

// A file that can't be opened yields an empty string, the same as an empty file.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream buffer;
  buffer << file.rdbuf();
  return buffer.str();
}

}  // namespace mox_test
