// Built with AVX2 enabled: xxHash's inline code then takes its AVX2 path. Its names
// stay private to this file, apart from the library's.
#define XXH_INLINE_ALL
#include "xxh3_wide.hpp"

#include <xxhash.h>

namespace mox_emulator::xxh3_wide {

void reset(void* state) { XXH3_64bits_reset(static_cast<XXH3_state_t*>(state)); }

void update(void* state, const void* data, std::size_t size) {
  XXH3_64bits_update(static_cast<XXH3_state_t*>(state), data, size);
}

std::uint64_t digest(const void* state) {
  return XXH3_64bits_digest(static_cast<const XXH3_state_t*>(state));
}

std::uint64_t hash(const void* data, std::size_t size) { return XXH3_64bits(data, size); }

}  // namespace mox_emulator::xxh3_wide
