// The statistics a group takes from its matched samples' visible intervals: the
// length of their union and order statistics of their lengths. Both are linear in
// the number of intervals (a radix sort by start, a histogram selection of the
// lengths), where comparison sorts of millions of intervals are not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "large_buffer.hpp"

namespace mox_profile::detail {

// A matched sample's visible interval. Cropped starts are below 2^32 (offsets are
// u32 distances from the origin).
struct Interval {
  std::uint32_t start;
  std::uint32_t cycles;
};

// A group's intervals in the order they were met, in blocks that double from 512
// to 2^20 intervals: appending never moves what is held, and memory is touched
// only as it fills.
class IntervalList {
 public:
  IntervalList() = default;
  IntervalList(IntervalList&&) noexcept = default;
  IntervalList& operator=(IntervalList&&) noexcept = default;
  IntervalList(const IntervalList&) = delete;
  IntervalList& operator=(const IntervalList&) = delete;

  void push_back(const Interval& interval) {
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) add_block();
    blocks_.back().push_back(interval);
    ++size_;
  }
  // Moves the intervals of `other` after these.
  void append(IntervalList&& other);
  std::size_t size() const { return size_; }
  // Copies the intervals, in order, to `out` (room for size()).
  void copy_to(Interval* out) const;

 private:
  void add_block();

  std::vector<LargeBuffer<Interval>> blocks_;
  std::size_t size_ = 0;
};

struct IntervalStatistics {
  std::uint64_t union_cycles = 0;  // as union_length computes it
  std::uint32_t p50_cycles = 0;    // as percentile() picks them from the sorted lengths
  std::uint32_t p95_cycles = 0;
};

// Working memory reused from one group to the next.
struct IntervalScratch {
  std::vector<Interval> intervals;
  std::vector<std::size_t> counts;
  std::vector<std::uint32_t> lengths;
};

// Statistics of `intervals` (not empty), whose starts all lie within
// [lowest_start, highest_start] and whose lengths are all at most `longest`.
// Reorders `intervals`.
IntervalStatistics interval_statistics(std::span<Interval> intervals, std::uint32_t lowest_start,
                                       std::uint32_t highest_start, std::uint32_t longest,
                                       IntervalScratch& scratch);

}  // namespace mox_profile::detail
