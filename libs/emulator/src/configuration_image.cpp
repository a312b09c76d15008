/*
 * Sizes the whole image up front, then stores the count and the pairs at computed offsets.
 */
#include <mox_base/little_endian.hpp>
#include <mox_emulator/configuration_image.hpp>

namespace mox_emulator {

std::vector<std::uint8_t> configuration_image(
    std::span<const std::pair<std::uint32_t, std::uint32_t>> writes) {
  std::vector<std::uint8_t> image = {'M', 'O', 'X', 'C', 'F', 'G', '1', 0};
  // Two writes give 12 + 16 = 28 bytes, the second pair at 20; no writes leave the header alone.
  image.resize(12 + 8 * writes.size());
  mox_base::store_le<4>(image.data() + 8, writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    mox_base::store_le<4>(image.data() + 12 + 8 * i, writes[i].first);
    mox_base::store_le<4>(image.data() + 16 + 8 * i, writes[i].second);
  }
  return image;
}

}  // namespace mox_emulator
