// XXH3-64 of bytes fed in pieces, computed on the CPU's AVX2 unit when it has one and
// by the xxHash library otherwise. The value is XXH3's either way, so a seed's digests
// are the same on every machine; the wide unit hashes a loaded transport several
// times faster than the library's portable code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mox_emulator {

class Xxh3Stream {
 public:
  Xxh3Stream();
  void update(const void* data, std::size_t size);
  std::uint64_t digest() const;

  // The hash of one range.
  static std::uint64_t of(const void* data, std::size_t size);

  static constexpr std::size_t kStateBytes = 576;  // sizeof(XXH3_state_t)

 private:
  alignas(64) unsigned char state_[kStateBytes];
};

}  // namespace mox_emulator
