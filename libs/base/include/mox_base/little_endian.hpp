// Little-endian integers in byte buffers, the one encoding of every multi-byte integer
// in files, images and device memory. Loads read N bytes at `at`; stores write the low
// N bytes of `value`. The caller guarantees that the bytes are there, except for
// read_le32, which checks.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace mox_base {

template <std::size_t N>
std::uint64_t load_le(const std::uint8_t* at) {
  static_assert(N >= 1 && N <= 8);
  std::uint64_t value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, at, N);  // one load: the bytes are already in order
  } else {
    for (std::size_t i = 0; i < N; ++i) value |= std::uint64_t{at[i]} << (8 * i);
  }
  return value;
}

inline std::uint16_t load_le16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(load_le<2>(at));
}
inline std::uint32_t load_le32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(load_le<4>(at));
}
inline std::uint64_t load_le64(const std::uint8_t* at) { return load_le<8>(at); }

// The 32-bit value at `offset` (any value), or nothing unless its four bytes are all
// inside `bytes`; each reader reports that in its own terms.
inline std::optional<std::uint32_t> read_le32(std::span<const std::uint8_t> bytes,
                                              std::uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return std::nullopt;
  return load_le32(bytes.data() + offset);
}

template <std::size_t N>
void store_le(std::uint8_t* at, std::uint64_t value) {
  static_assert(N >= 1 && N <= 8);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &value, N);
  } else {
    for (std::size_t i = 0; i < N; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// The N bytes of `value`, as an array to hand on whole.
template <std::size_t N>
std::array<std::uint8_t, N> le_bytes(std::uint64_t value) {
  std::array<std::uint8_t, N> bytes{};
  store_le<N>(bytes.data(), value);
  return bytes;
}

}  // namespace mox_base
