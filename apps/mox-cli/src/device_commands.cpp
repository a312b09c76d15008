// device-probe, load, host-run.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mox_base/file.hpp>
#include <mox_driver/device.hpp>
#include <mox_driver/host_transfer.hpp>
#include <mox_driver/loader.hpp>
#include <mox_driver/signals.hpp>
#include <mox_package/application.hpp>
#include <mox_runtime/runtime.hpp>
#include <optional>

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

// Reads no further than `limit` bytes and one more, so a file too long is seen as such
// without reading the rest of it. Signals are blocked by then: a pending termination
// signal ends a wait for data.
mox_base::SharedBytes read_at_most(const Path& path, std::uint64_t limit) {
  const std::uint64_t wanted = limit == ~std::uint64_t{0} ? limit : limit + 1;
  return mox_base::read_file_bounded(
      path, [wanted](std::span<const std::uint8_t>) { return wanted; },
      mox_driver::throw_if_interrupted);
}

// The first steps of `load` and `host-run`: package, configuration, device, bootloader.
// Endless or oversized files are read no further than their formats allow.
LoadedRuntime open_runtime(const Path& package, const Path& configuration,
                           const std::string& device, const Path& bootloader) {
  auto application = mox_package::Application::read(mox_base::File::open_read(package));
  const mox_base::SharedBytes configuration_bytes =
      mox_base::read_file_bounded(configuration, mox_driver::configuration_read_length);
  auto runtime = mox_runtime::Runtime::open(device, configuration_bytes.span());
  auto bootloader_bytes = read_at_most(bootloader, mox_driver::BOOTLOADER_FILE_MAX_BYTES);
  return {std::move(application), std::move(runtime), std::move(bootloader_bytes)};
}

// The input length of the package's call `name`; 0 for a name it does not define
// (invoking it fails whatever the input).
std::uint64_t input_length(const mox_package::Application& application, const std::string& name) {
  for (const auto& call : application.host_exchange.calls) {
    if (call.name == name) return mox_driver::host_input_length(call);
  }
  return 0;
}

// Device and inode of an existing regular file: the files an output would replace.
std::optional<std::pair<dev_t, ino_t>> regular_file(const Path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return std::pair(info.st_dev, info.st_ino);
}

// Writing an output replaces its file, so an output that names one of the run's input
// files (through any path, link or hard link) would destroy it: refused up front.
void refuse_outputs_over_inputs(const HostRun& command,
                                const std::map<std::string, Path>& input_paths,
                                const std::map<std::string, Path>& outputs) {
  std::vector<std::pair<Path, std::string>> inputs = {{command.package, "the package"},
                                                      {command.bootloader, "the bootloader"},
                                                      {command.configuration, "the configuration"}};
  for (const std::string& name : command.calls) {
    if (const auto path = input_paths.find(name); path != input_paths.end()) {
      inputs.emplace_back(path->second, "the input of call " + mox_stack::quoted(name));
    }
  }
  for (const std::string& name : command.calls) {
    const auto output = outputs.find(name);
    if (output == outputs.end()) continue;
    const auto replaced = regular_file(output->second);
    if (!replaced) continue;
    for (const auto& [path, what] : inputs) {
      if (regular_file(path) == replaced) {
        throw std::runtime_error(
            fmt::format("--output {}={} would replace {}", name, output->second.string(), what));
      }
    }
  }
}

}  // namespace

void device_probe(const DeviceProbe& command) {
  mox_driver::block_device_interrupt_signals();
  auto device = mox_driver::Device::open(command.device);
  device.initialize();
  // A termination request that came while signals were blocked never reads as a pass.
  mox_driver::throw_if_interrupted();
  print_line("deviceProbe=PASS");
}

void load(const Load& command) {
  auto loaded =
      open_runtime(command.package, command.configuration, command.device, command.bootloader);
  TerminalProgress progress;
  loaded.runtime.load(loaded.application, loaded.bootloader.span(), command.final_mark,
                      progress.callback());
  mox_driver::throw_if_interrupted();
  print_line(fmt::format("tiles={} load=PASS", loaded.application.tiles.size()));
}

void host_run(const HostRun& command) {
  // A later pair replaces an earlier one of the same name.
  std::map<std::string, Path> outputs;
  for (const auto& [name, path] : command.output) outputs[name] = path;
  std::map<std::string, Path> input_paths;
  for (const auto& [name, path] : command.input) input_paths[name] = path;
  refuse_outputs_over_inputs(command, input_paths, outputs);

  auto loaded =
      open_runtime(command.package, command.configuration, command.device, command.bootloader);
  TerminalProgress progress;
  loaded.runtime.load(loaded.application, loaded.bootloader.span(),
                      loaded.application.host_exchange.startup_mark, progress.callback());

  auto session = loaded.runtime.host_session(loaded.application);
  session->start();
  for (const std::string& name : command.calls) {
    mox_base::SharedBytes input;
    if (const auto path = input_paths.find(name); path != input_paths.end()) {
      input = read_at_most(path->second, input_length(loaded.application, name));
    }
    const std::vector<std::uint8_t> output = session->invoke(name, input.span());
    if (const auto path = outputs.find(name); path != outputs.end()) {
      mox_base::write_file_atomic(path->second, output);
    } else if (!output.empty()) {
      throw std::runtime_error(fmt::format("call {} produced output without --output {}=PATH",
                                           mox_stack::quoted(name), name));
    }
  }
  mox_driver::throw_if_interrupted();
  print_line(fmt::format("calls={} hostRun=PASS", command.calls.size()));
}

}  // namespace mox_stack
