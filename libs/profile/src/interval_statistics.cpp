#include "interval_statistics.hpp"

#include <algorithm>
#include <bit>
#include <utility>

namespace mox_profile::detail {
namespace {

// Bits of the counting tables (radix digits, lengths' histogram) for `size`
// intervals: about as many entries as intervals, so clearing a table never costs
// more than a pass, and at most 2^13, so two passes cover the starts of a profile
// of 2^26 cycles and a table stays in the core's cache.
int table_bits(std::size_t size) {
  return std::clamp(static_cast<int>(std::bit_width(size)), 6, 13);
}

// Lengths' histograms have at most 2^11 buckets of equal width.
int length_bits(std::size_t size) { return std::min(table_bits(size), 11); }

// Sorts by start with a least-significant-digit radix sort of (start − lowest), as
// few digits as the range of starts needs, skipping digits every start shares. The
// lengths' histogram is counted in the same first pass over the intervals.
void sort_by_start(std::span<Interval> intervals, std::uint32_t lowest, std::uint32_t highest,
                   int length_shift, IntervalScratch& scratch) {
  const int bits = static_cast<int>(std::bit_width(highest - lowest));
  const int most_digit_bits = table_bits(intervals.size());
  const int digits = (bits + most_digit_bits - 1) / most_digit_bits;
  const int digit_bits = digits == 0 ? 0 : (bits + digits - 1) / digits;
  const std::size_t buckets = std::size_t{1} << digit_bits;
  const std::uint32_t mask = static_cast<std::uint32_t>(buckets - 1);
  const std::size_t length_buckets = std::size_t{1} << length_bits(intervals.size());
  auto& counts = scratch.counts;
  counts.assign(length_buckets + static_cast<std::size_t>(digits) * buckets, 0);
  std::size_t* const lengths = counts.data();
  std::size_t* const digit_counts = counts.data() + length_buckets;
  for (const Interval& interval : intervals) {
    ++lengths[interval.cycles >> length_shift];
    const std::uint32_t key = interval.start - lowest;
    for (int digit = 0; digit < digits; ++digit) {
      ++digit_counts[static_cast<std::size_t>(digit) * buckets +
                     ((key >> (digit_bits * digit)) & mask)];
    }
  }
  const std::size_t size = intervals.size();
  scratch.intervals.resize(size);
  Interval* from = intervals.data();
  Interval* to = scratch.intervals.data();
  for (int digit = 0; digit < digits; ++digit) {
    std::size_t* const count = digit_counts + static_cast<std::size_t>(digit) * buckets;
    if (std::find(count, count + buckets, size) != count + buckets) continue;
    std::size_t position = 0;
    for (std::size_t b = 0; b < buckets; ++b) position += std::exchange(count[b], position);
    for (Interval* i = from; i != from + size; ++i) {
      to[count[((i->start - lowest) >> (digit_bits * digit)) & mask]++] = *i;
    }
    std::swap(from, to);
  }
  if (from != intervals.data()) std::copy(from, from + size, intervals.data());
}

std::uint64_t union_of_sorted(std::span<const Interval> intervals) {
  std::uint64_t total = 0;
  std::uint64_t start = intervals.front().start;
  std::uint64_t stop = start + intervals.front().cycles;
  for (const Interval& interval : intervals.subspan(1)) {
    if (interval.start <= stop) {
      stop = std::max<std::uint64_t>(stop, std::uint64_t{interval.start} + interval.cycles);
    } else {
      total += stop - start;
      start = interval.start;
      stop = start + interval.cycles;
    }
  }
  return total + (stop - start);
}

// The length of rank `rank` (0 for the shortest), given the histogram of the
// lengths shifted right by `shift`: the bucket holding that rank is found by
// counting, and only the lengths in it are selected among.
std::uint32_t length_of_rank(std::span<const Interval> intervals, const std::size_t* histogram,
                             int shift, std::size_t rank, std::vector<std::uint32_t>& lengths) {
  std::uint32_t bucket = 0;
  while (rank >= histogram[bucket]) rank -= histogram[bucket++];
  if (shift == 0) return bucket;  // one length per bucket
  lengths.clear();
  for (const Interval& interval : intervals) {
    if (interval.cycles >> shift == bucket) lengths.push_back(interval.cycles);
  }
  const auto nth = lengths.begin() + static_cast<std::ptrdiff_t>(rank);
  std::nth_element(lengths.begin(), nth, lengths.end());
  return *nth;
}

}  // namespace

void IntervalList::add_block() {
  constexpr std::size_t kFirst = 512;
  constexpr std::size_t kLargest = std::size_t{1} << 20;  // 8 MiB, holding whole huge pages
  blocks_.emplace_back(blocks_.empty() ? kFirst
                                       : std::min(2 * blocks_.back().capacity(), kLargest));
}

void IntervalList::append(IntervalList&& other) {
  for (auto& block : other.blocks_) blocks_.push_back(std::move(block));
  size_ += other.size_;
  other = IntervalList();
}

void IntervalList::copy_to(Interval* out) const {
  for (const auto& block : blocks_) out = std::copy(block.begin(), block.end(), out);
}

IntervalStatistics interval_statistics(std::span<Interval> intervals, std::uint32_t lowest_start,
                                       std::uint32_t highest_start, std::uint32_t longest,
                                       IntervalScratch& scratch) {
  const int length_shift =
      std::max(static_cast<int>(std::bit_width(longest)) - length_bits(intervals.size()), 0);
  sort_by_start(intervals, lowest_start, highest_start, length_shift, scratch);
  IntervalStatistics result;
  result.union_cycles = union_of_sorted(intervals);
  const std::size_t last = intervals.size() - 1;
  const std::size_t* const histogram = scratch.counts.data();
  result.p50_cycles =
      length_of_rank(intervals, histogram, length_shift, 50 * last / 100, scratch.lengths);
  result.p95_cycles =
      length_of_rank(intervals, histogram, length_shift, 95 * last / 100, scratch.lengths);
  return result;
}

}  // namespace mox_profile::detail
