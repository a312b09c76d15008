/*
 * Copies bytes into shared 64-bit words, which gives the alignment: 9 bytes take 2 words, and
 * empty input still gets one, so its data pointer is not null.
 */
#include <cstring>
#include <mox_base/shared_bytes.hpp>

namespace mox_base {

SharedBytes SharedBytes::copy_of(std::span<const std::uint8_t> bytes) {
  const std::size_t words = (bytes.size() + 7) / 8;
  auto storage = std::make_shared<std::uint64_t[]>(words == 0 ? 1 : words);
  if (!bytes.empty()) std::memcpy(storage.get(), bytes.data(), bytes.size());
  const auto* data = reinterpret_cast<const std::uint8_t*>(storage.get());
  return SharedBytes(std::shared_ptr<const void>(storage, storage.get()), data, bytes.size());
}

}  // namespace mox_base
