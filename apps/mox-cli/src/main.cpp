// mox-cli entry point: .env, logging, command line, one handler, exit status.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mox_base/error.hpp>
#include <mox_base/log.hpp>
#include <mox_emulator/emulated_device.hpp>
#include <system_error>

#include "command_line.hpp"
#include "dotenv.hpp"
#include "error_report.hpp"
#include "logging.hpp"
#include "subcommands.hpp"

namespace {

// A closed standard output is held by /dev/null opened for reading only: no file the
// run opens can take descriptor 1, and every write to standard output fails.
void hold_closed_stdout() {
  if (::fcntl(STDOUT_FILENO, F_GETFD) != -1 || errno != EBADF) return;
  const int fd = ::open("/dev/null", O_RDONLY);
  if (fd >= 0 && fd != STDOUT_FILENO) {
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
}

void print_error(const std::exception_ptr& error) {
  const std::string report = mox_stack::format_error_report(mox_stack::error_chain(error));
  std::fwrite(report.data(), 1, report.size(), stderr);
}

// Flushes standard output; false, with the error on standard error, when anything
// written to it so far did not reach it.
bool stdout_delivered() {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int code = errno;
  if (flushed && std::ferror(stdout) == 0) return true;
  print_error(std::make_exception_ptr(mox_base::OsError(code != 0 ? code : EIO)));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mox_stack;
  hold_closed_stdout();
  // Past the file-size limit a write fails (EFBIG) instead of killing the run, so the
  // failure is reported and no temporary output file is left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  std::error_code cwd_error;
  const auto cwd = std::filesystem::current_path(cwd_error);
  if (!cwd_error) load_dotenv(cwd);
  init_tracing();
  // "emu:…" device strings open the emulated device, on any machine.
  mox_emulator::register_emulator();

  auto parsed = parse_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) {
    if (*status == 0 && !stdout_delivered()) return 1;
    return *status;
  }
  const auto& arguments = std::get<Arguments>(parsed);

  try {
    dispatch(arguments.command);
  } catch (...) {
    std::fflush(stdout);
    print_error(std::current_exception());
    return 1;
  }
  // A report that did not reach standard output is a failure, as is its log line.
  if (!stdout_delivered()) return 1;
  mox_log::info("mox_stack", "command completed");
  if (!stdout_delivered()) return 1;
  return 0;
}
