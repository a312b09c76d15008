// Application::tile_image: one tile's segments flattened from its lowest address.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mox_base/log.hpp>
#include <mox_package/application.hpp>
#include <mox_package/package_error.hpp>

namespace mox_package {

std::vector<std::uint8_t> Application::tile_image(std::uint32_t physical_tile) const {
  const auto tile = std::find_if(tiles.begin(), tiles.end(), [&](const TileImage& image) {
    return image.physical_tile == physical_tile;
  });
  if (tile == tiles.end())
    throw PackageError::invalid(fmt::format("unknown tile {}", physical_tile));
  if (tile->segments.empty()) throw PackageError::invalid("tile has no loadable segments");

  std::uint32_t load_base = UINT32_MAX;
  for (const auto& segment : tile->segments) load_base = std::min(load_base, segment.address);
  std::uint64_t length = 0;
  for (const auto& segment : tile->segments) {
    length = std::max<std::uint64_t>(
        length, std::uint64_t{segment.address} - load_base + segment.memory_size);
  }
  // Validation keeps every segment inside tile memory, so the image is at most
  // 0x9c000 bytes; the bounds below are guarantees, not checks.
  std::vector<std::uint8_t> image(length, 0);
  mox_log::trace("mox_package", "reconstructing tile image",
                 {{"physical_tile", physical_tile},
                  {"load_base", fmt::format("0x{:x}", load_base)},
                  {"image_bytes", length}});
  for (const auto& segment : tile->segments) {
    const std::uint64_t offset = segment.address - load_base;
    const std::size_t count = std::min<std::uint64_t>(segment.data.size(), length - offset);
    if (count != 0) std::memcpy(image.data() + offset, segment.data.data(), count);
  }
  return image;
}

}  // namespace mox_package
