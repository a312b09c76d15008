/*
 * Computes XXH3-64 through either the AVX2 build or the plain xxHash calls, with one flag choosing
 * the same side for a stream's reset, updates and digest.
 */
#define XXH_STATIC_LINKING_ONLY  // XXH3_state_t's size and layout
#include <xxhash.h>

#include <mox_emulator/xxh3_stream.hpp>

#include "xxh3_wide.hpp"

namespace mox_emulator {
namespace {

// The stream keeps its state as raw bytes, so an xxHash whose state has another size must stop the
// build here.
static_assert(sizeof(XXH3_state_t) == Xxh3Stream::kStateBytes);
static_assert(alignof(XXH3_state_t) <= 64);

#ifdef MOX_XXH3_WIDE
// Guards every call into xxh3_wide, whose AVX2 instructions would fault on a CPU without them.
const bool kWide = __builtin_cpu_supports("avx2");
#else
constexpr bool kWide = false;
#endif

XXH3_state_t* state(unsigned char* bytes) { return reinterpret_cast<XXH3_state_t*>(bytes); }
const XXH3_state_t* state(const unsigned char* bytes) {
  return reinterpret_cast<const XXH3_state_t*>(bytes);
}

}  // namespace

Xxh3Stream::Xxh3Stream() {
  if (kWide) {
    xxh3_wide::reset(state_);
  } else {
    XXH3_64bits_reset(state(state_));
  }
}

void Xxh3Stream::update(const void* data, std::size_t size) {
  if (kWide) {
    xxh3_wide::update(state_, data, size);
  } else {
    XXH3_64bits_update(state(state_), data, size);
  }
}

// Leaves the state unchanged, so updates may continue afterwards.
std::uint64_t Xxh3Stream::digest() const {
  return kWide ? xxh3_wide::digest(state_) : XXH3_64bits_digest(state(state_));
}

// Needs no stream state, and equals the digest of a stream fed the same bytes in pieces of any
// size.
std::uint64_t Xxh3Stream::of(const void* data, std::size_t size) {
  return kWide ? xxh3_wide::hash(data, size) : XXH3_64bits(data, size);
}

}  // namespace mox_emulator
