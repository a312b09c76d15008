/*
 * Hashes a byte range with the unseeded 64-bit XXH3 function.
 */
#include <xxhash.h>

#include <mox_base/string_hash.hpp>

namespace mox_base {

std::uint64_t hash_bytes(const void* data, std::size_t size) noexcept {
  return XXH3_64bits(data, size);
}

}  // namespace mox_base
