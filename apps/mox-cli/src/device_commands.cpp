// device-probe, load, host-run.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mox_base/file.hpp>
#include <mox_driver/device.hpp>
#include <mox_package/application.hpp>
#include <mox_runtime/runtime.hpp>

#include "handlers.hpp"
#include "report.hpp"

namespace mox_stack {
namespace {

// Loading thousands of tiles takes a while on a real device: a terminal on standard
// error is told how far it got. Scripts reading a pipe or a file see nothing. The
// progress line is always ended before anything else is printed: after the last
// batch, or when the progress goes out of scope because the load failed.
class TerminalProgress {
 public:
  TerminalProgress() : enabled_(isatty(STDERR_FILENO) != 0) {}
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;
  ~TerminalProgress() {
    if (line_open_) std::fputc('\n', stderr);
  }

  mox_driver::LoadProgress callback() {
    if (!enabled_) return {};
    return [this](std::uint64_t batches, std::uint64_t tiles, std::uint64_t tile_count) {
      const std::uint64_t total_batches = tile_count / mox_driver::LOADER_BATCH_TILES;
      std::fprintf(
          stderr, "\rloading: batch %llu/%llu, %llu/%llu tiles handed over",
          static_cast<unsigned long long>(batches), static_cast<unsigned long long>(total_batches),
          static_cast<unsigned long long>(tiles), static_cast<unsigned long long>(tile_count));
      line_open_ = batches != total_batches;
      if (!line_open_) std::fputc('\n', stderr);
      std::fflush(stderr);
    };
  }

 private:
  bool enabled_;
  bool line_open_ = false;
};

struct LoadedRuntime {
  mox_package::Application application;
  mox_runtime::Runtime runtime;
  mox_base::SharedBytes bootloader;
};

// The first steps of `load` and `host-run`: package, configuration, device, bootloader.
LoadedRuntime open_runtime(const Path& package, const Path& configuration,
                           const std::string& device, const Path& bootloader) {
  auto application = mox_package::Application::read(mox_base::File::open_read(package));
  const mox_base::SharedBytes configuration_bytes = mox_base::read_file(configuration);
  auto runtime = mox_runtime::Runtime::open(device, configuration_bytes.span());
  auto bootloader_bytes = mox_base::read_file(bootloader);
  return {std::move(application), std::move(runtime), std::move(bootloader_bytes)};
}

}  // namespace

void device_probe(const DeviceProbe& command) {
  mox_driver::block_device_interrupt_signals();
  auto device = mox_driver::Device::open(command.device);
  device.initialize();
  print_line("deviceProbe=PASS");
}

void load(const Load& command) {
  auto loaded =
      open_runtime(command.package, command.configuration, command.device, command.bootloader);
  TerminalProgress progress;
  loaded.runtime.load(loaded.application, loaded.bootloader.span(), command.final_mark,
                      progress.callback());
  print_line(fmt::format("tiles={} load=PASS", loaded.application.tiles.size()));
}

void host_run(const HostRun& command) {
  auto loaded =
      open_runtime(command.package, command.configuration, command.device, command.bootloader);
  TerminalProgress progress;
  loaded.runtime.load(loaded.application, loaded.bootloader.span(),
                      loaded.application.host_exchange.startup_mark, progress.callback());
  // A later pair replaces an earlier one of the same name.
  std::map<std::string, Path> outputs;
  for (const auto& [name, path] : command.output) outputs[name] = path;
  std::map<std::string, Path> input_paths;
  for (const auto& [name, path] : command.input) input_paths[name] = path;

  auto session = loaded.runtime.host_session(loaded.application);
  session->start();
  for (const std::string& name : command.calls) {
    mox_base::SharedBytes input;
    if (const auto path = input_paths.find(name); path != input_paths.end()) {
      input = mox_base::read_file(path->second);
    }
    const std::vector<std::uint8_t> output = session->invoke(name, input.span());
    if (const auto path = outputs.find(name); path != outputs.end()) {
      mox_base::write_file_atomic(path->second, output);
    } else if (!output.empty()) {
      throw std::runtime_error(fmt::format("call {} produced output without --output {}=PATH",
                                           mox_stack::quoted(name), name));
    }
  }
  print_line(fmt::format("calls={} hostRun=PASS", command.calls.size()));
}

}  // namespace mox_stack
