// Application::read on arbitrary bytes: every input ends in an Application or a
// PackageError, never a crash, a hang or unbounded memory. The bytes are read from
// memory and from a file (whose plans are checked a window of the file at a time,
// or where they are mapped): every way must end the same.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mox_package/application.hpp>
#include <mox_package/package_error.hpp>
#include <string>

namespace {

using mox_package::Application;

// What a read ends in: its plans, step by step, or its error.
std::string outcome(const std::function<Application()>& read) {
  try {
    const auto app = read();
    // Reconstruct every image too: validated packages must always flatten.
    for (const auto& tile : app.tiles) {
      if (!tile.segments.empty()) (void)app.tile_image(tile.physical_tile);
    }
    std::string plans = "read";
    for (const auto& plan : app.profile_tiles) {
      plans += ";" + std::to_string(plan.physical_tile);
      for (const auto& step : plan.steps.to_steps()) {
        plans += "," + std::to_string(step.local_index) + step.operation + step.kernel;
      }
    }
    return plans;
  } catch (const mox_package::PackageError& error) {
    // Framing errors tell how the bytes were read; the others only what they hold.
    if (error.kind() == mox_package::PackageError::Kind::Capnp) return "capnp error";
    return error.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string from_memory = outcome(
      [&] { return Application::read(mox_base::SharedBytes::copy_of(std::span(data, size))); });
  const int fd = ::memfd_create("package", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) __builtin_trap();
  for (const auto use : {Application::PlanUse::Sizes, Application::PlanUse::Steps}) {
    if (::lseek(fd, 0, SEEK_SET) != 0) __builtin_trap();
    const std::string from_file =
        outcome([&] { return Application::read(mox_base::File(::dup(fd)), use); });
    if (from_file != from_memory) __builtin_trap();
  }
  ::close(fd);
  return 0;
}
