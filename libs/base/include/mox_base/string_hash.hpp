// One hash for every table keyed by bytes or text: XXH3, fast on keys of any length
// and well spread, so open-addressed tables can take its low bits as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mox_base {

std::uint64_t hash_bytes(const void* data, std::size_t size) noexcept;

// For maps with std::string keys looked up by std::string_view, without a copy.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return static_cast<std::size_t>(hash_bytes(text.data(), text.size()));
  }
};

template <typename Value>
using StringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

}  // namespace mox_base
