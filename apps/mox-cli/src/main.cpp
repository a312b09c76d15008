// mox-cli entry point: .env, logging, command line, one handler, exit status.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include <mox_base/log.hpp>
#include <mox_emulator/emulated_device.hpp>

#include "command_line.hpp"
#include "dotenv.hpp"
#include "error_report.hpp"
#include "handlers.hpp"
#include "logging.hpp"

int main(int argc, char** argv) {
  using namespace mox_stack;
  std::error_code cwd_error;
  const auto cwd = std::filesystem::current_path(cwd_error);
  if (!cwd_error) load_dotenv(cwd);
  init_tracing();
  // "emu:…" device strings open the emulated device, on any machine.
  mox_emulator::register_emulator();

  auto parsed = parse_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& arguments = std::get<Arguments>(parsed);

  try {
    dispatch(arguments.command);
  } catch (...) {
    std::fflush(stdout);
    const std::string report = format_error_report(error_chain(std::current_exception()));
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
  mox_log::info("mox_stack", "command completed");
  std::fflush(stdout);
  return 0;
}
