// Application::read on arbitrary bytes: every input ends in an Application or a
// PackageError, never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <mox_package/application.hpp>
#include <mox_package/package_error.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto app =
        mox_package::Application::read(mox_base::SharedBytes::copy_of(std::span(data, size)));
    // Reconstruct every image too: validated packages must always flatten.
    for (const auto& tile : app.tiles) {
      if (!tile.segments.empty()) (void)app.tile_image(tile.physical_tile);
    }
  } catch (const mox_package::PackageError&) {
  }
  return 0;
}
