// The statistics a group takes from its matched samples' visible intervals: the
// length of their union and order statistics of their lengths. Both are linear in
// the number of intervals (a radix sort by start, a histogram selection of the
// lengths), where comparison sorts of millions of intervals are not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mox_profile::detail {

struct Interval {
  std::uint32_t start;
  std::uint32_t cycles;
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
