// Tables that find items kept elsewhere by their contents, for the passes over
// millions of samples: a look-up touches one cache line of slots, then the item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mox_base/large_pages.hpp>
#include <mox_base/string_hash.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace mox_base {

// Indices of items kept elsewhere, found by hash: open addressing with linear
// probing, each slot an index beside its hash's low half, so that a look-up in a
// table of millions touches one cache line where a map of nodes touches three.
class IndexTable {
 public:
  IndexTable() = default;
  // A table with room for `count` items before it first grows.
  explicit IndexTable(std::size_t count);

  // The index of the item that `equal` (given an index) accepts, or else `next`,
  // added with `hash`; `added` says which.
  template <typename Equal>
  std::uint32_t find_or_add(std::uint64_t hash, std::uint32_t next, Equal&& equal, bool& added) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    const auto low = static_cast<std::uint32_t>(hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = low & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.index == 0) {
        slot = Slot{low, next + 1};
        ++count_;
        added = true;
        return next;
      }
      if (slot.hash == low && equal(slot.index - 1)) {
        added = false;
        return slot.index - 1;
      }
    }
  }

  // The index of the item that `equal` accepts among those added with `hash`, or
  // kNone; adds nothing.
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  template <typename Equal>
  std::uint32_t find(std::uint64_t hash, Equal&& equal) const {
    const auto low = static_cast<std::uint32_t>(hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = low & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.index == 0) return kNone;
      if (slot.hash == low && equal(slot.index - 1)) return slot.index - 1;
    }
  }

  // Starts loading the slot where a look-up of `hash` begins, for callers that hash a
  // batch of keys before looking any up: the loads of the batch then overlap.
  void prefetch(std::uint64_t hash) const {
    __builtin_prefetch(&slots_[static_cast<std::uint32_t>(hash) & (slots_.size() - 1)]);
  }

 private:
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t index = 0;  // one more than the item's index; 0: empty
  };

  void grow();

  // Tables of millions of slots are in large pages: filling one faults once per 2 MiB.
  using Slots = std::vector<Slot, LargePageAllocator<Slot>>;
  Slots slots_ = Slots(64);
  std::size_t count_ = 0;
};

// Byte strings, each stored once, one after another in one buffer, in order of
// first appearance, and found again by their bytes.
class ByteStrings {
 public:
  // The index of `bytes`, appended on first appearance; `added` says whether it was.
  std::uint32_t intern(std::string_view bytes, bool& added) {
    const std::uint32_t index = index_.find_or_add(
        hash_bytes(bytes.data(), bytes.size()), static_cast<std::uint32_t>(size()),
        [&](std::uint32_t i) { return (*this)[i] == bytes; }, added);
    if (added) {
      bytes_.append(bytes);
      ends_.push_back(bytes_.size());
    }
    return index;
  }
  std::size_t size() const { return ends_.size(); }
  // The bytes of all strings together.
  std::size_t bytes() const { return bytes_.size(); }
  std::string_view operator[](std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(bytes_).substr(begin, ends_[index] - begin);
  }

 private:
  std::string bytes_;
  std::vector<std::size_t> ends_;
  IndexTable index_;
};

// Distinct 64-bit values, in order of first appearance.
class DistinctValues {
 public:
  // Adds `value` unless it is there already.
  void insert(std::uint64_t value) {
    bool added = false;
    index_.find_or_add(
        mix(value), static_cast<std::uint32_t>(values_.size()),
        [&](std::uint32_t i) { return values_[i] == value; }, added);
    if (added) values_.push_back(value);
  }
  std::size_t size() const { return values_.size(); }
  const std::vector<std::uint64_t>& values() const { return values_; }

 private:
  // Spreads every bit of the value over the low bits the table uses.
  static std::uint64_t mix(std::uint64_t value) {
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdULL;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ULL;
    return value ^ (value >> 33);
  }

  std::vector<std::uint64_t> values_;
  IndexTable index_;
};

}  // namespace mox_base
