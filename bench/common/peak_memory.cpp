// mox-peak-memory: runs a command and reports its memory as it exits:
//   peakRSS=KiB rssAnon=KiB rssFile=KiB
// on standard error. The split matters for programs that read through file
// mappings: page-cache pages the kernel maps into the process count as resident
// (rssFile) although the process allocated nothing for them; rssAnon is what the
// process itself allocated and still holds at exit.
//
// usage: mox-peak-memory COMMAND [ARGS...]
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

long status_kib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mox-peak-memory COMMAND [ARGS...]\n");
    return 2;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);  // the SIGSTOP before exec
  ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
  ::ptrace(PTRACE_CONT, child, nullptr, nullptr);
  for (;;) {
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      std::fprintf(stderr, "peakRSS=%ld rssAnon=%ld rssFile=%ld\n", status_kib(child, "VmHWM"),
                   status_kib(child, "RssAnon"), status_kib(child, "RssFile"));
      ::ptrace(PTRACE_CONT, child, nullptr, nullptr);
      continue;
    }
    const int signal = WIFSTOPPED(status) ? WSTOPSIG(status) : 0;
    ::ptrace(PTRACE_CONT, child, nullptr, signal == SIGTRAP ? 0 : signal);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
