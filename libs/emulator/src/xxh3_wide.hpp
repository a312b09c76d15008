// XXH3-64 compiled for AVX2 (xxh3_wide.cpp), on an opaque XXH3_state_t: callable only
// where the CPU has AVX2.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mox_emulator::xxh3_wide {

void reset(void* state);
void update(void* state, const void* data, std::size_t size);
std::uint64_t digest(const void* state);
std::uint64_t hash(const void* data, std::size_t size);

}  // namespace mox_emulator::xxh3_wide
