/*
 * Moves a host call's bytes between flat buffers and the page arena, and checks slice layouts by
 * arithmetic alone. A slice ties a range of the flat data, from file_offset, to a range of one
 * page, from page_offset. Copying and poisoning resolve each slice through arena_offset, which
 * throws before that slice's bytes are touched, though slices handled earlier keep their effect.
 */
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mox_base/log.hpp>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/host_transfer.hpp>

namespace mox_driver {
namespace {

using mox_package::HostCall;
using mox_package::HostSlice;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  // A wrapped sum would look like a small, valid offset; the maximum instead fails the arena bound
  // check.
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t string_length(const std::vector<HostSlice>& slices) {
  std::uint64_t length = 0;
  for (const auto& slice : slices) {
    // The length is the furthest slice end, not the sum of sizes: slices of 16 bytes at 0 and 64
    // give 80, and no slices give 0.
    length = std::max(length, saturating_add(slice.file_offset, slice.size));
  }
  return length;
}

// The slice's bytes in the arena. Validated packages keep every slice inside its
// page; a range outside the arena is refused rather than touched.
std::uint64_t arena_offset(std::span<const std::uint8_t> storage, const HostPageMap& pages,
                           const HostSlice& slice, const char* missing) {
  const auto page = pages.find(slice.page);
  if (page == pages.end()) throw DriverError::invalid(missing);
  const std::uint64_t start = saturating_add(page->second.offset, slice.page_offset);
  // Testing start first keeps the subtraction from wrapping. In a 4096-byte arena, start 4000
  // leaves 96 bytes, so size 96 passes and 97 throws.
  if (start > storage.size() || storage.size() - start < slice.size) {
    throw DriverError::invalid("host slice lies outside the page arena");
  }
  return start;
}

void fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

}  // namespace

std::uint64_t host_input_length(const HostCall& call) { return string_length(call.inputs); }
std::uint64_t host_output_length(const HostCall& call) { return string_length(call.outputs); }

// Limits the filler in an output: copy_output allocates the full length, so one small slice at a
// huge offset would demand a huge buffer. Sorting by start lets one sweep measure the union,
// counting overlaps once.
void check_output_gaps(const HostCall& call) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  ranges.reserve(call.outputs.size());
  for (const auto& slice : call.outputs) {
    ranges.emplace_back(slice.file_offset, saturating_add(slice.file_offset, slice.size));
  }
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t covered = 0;
  std::uint64_t reached = 0;  // end of the union of the ranges so far
  for (const auto& [start, end] : ranges) {
    // A range inside the union adds nothing, and going on could wrap the subtraction below and
    // move reached backwards.
    if (end <= reached) continue;
    // After [0, 10), the range [5, 20) adds 20 - 10 = 10, for 20 covered.
    covered += end - std::max(start, reached);
    reached = end;
  }
  const std::uint64_t length = host_output_length(call);
  const std::uint64_t gap = length - covered;
  const std::uint64_t allowed = std::max(covered, OUTPUT_GAP_ALLOWANCE);
  if (gap > allowed) {
    throw DriverError::invalid(fmt::format(
        "host call {} output of {} bytes has {} bytes that no output slice covers; at most {} "
        "are allowed",
        call.name, length, gap, allowed));
  }
}

// Reads input at file_offset without a bound check, so the caller must first establish that input
// reaches the slice's end, as copy_input does through check_input_length.
void copy_input_slice(std::span<std::uint8_t> storage, const HostPageMap& pages,
                      const HostSlice& slice, std::span<const std::uint8_t> input) {
  const std::uint64_t at = arena_offset(storage, pages, slice, "missing input page");
  if (slice.size == 0) return;
  std::memcpy(storage.data() + at, input.data() + slice.file_offset, slice.size);
}

void check_input_length(const HostCall& call, std::span<const std::uint8_t> input) {
  const std::uint64_t length = host_input_length(call);
  if (input.size() != length) {
    throw DriverError::invalid(fmt::format("{} expects {} bytes", call.name, length));
  }
}

void copy_input(std::span<std::uint8_t> storage, const HostPageMap& pages, const HostCall& call,
                std::span<const std::uint8_t> input) {
  check_input_length(call, input);
  for (const auto& slice : call.inputs) copy_input_slice(storage, pages, slice, input);
}

// Bytes that nothing overwrites later read back as the pattern instead of stale data.
void poison_output(std::span<std::uint8_t> storage, const HostPageMap& pages,
                   const HostCall& call) {
  for (const auto& slice : call.outputs) {
    const std::uint64_t at = arena_offset(storage, pages, slice, "missing output page");
    std::memset(storage.data() + at, OUTPUT_POISON, slice.size);
  }
}

std::vector<std::uint8_t> copy_output(std::span<const std::uint8_t> storage,
                                      const HostPageMap& pages, const HostCall& call) {
  std::vector<std::uint8_t> output(host_output_length(call), 0);
  // Keeps loads made before this call, such as a completion check, ahead of the arena reads.
  fence();
  for (const auto& slice : call.outputs) {
    const std::uint64_t at = arena_offset(storage, pages, slice, "missing output page");
    if (slice.size != 0)
      std::memcpy(output.data() + slice.file_offset, storage.data() + at, slice.size);
  }
  return output;
}

void capture_output_slice(std::span<const std::uint8_t> storage, const HostPageMap& pages,
                          const HostSlice& slice, StreamedOutput& output) {
  const std::uint64_t at = arena_offset(storage, pages, slice, "missing output page");
  fence();
  auto& buffer = output.buffer;
  if (slice.size != 0) {
    if (buffer.size() < slice.file_offset || buffer.size() - slice.file_offset < slice.size) {
      throw DriverError::invalid("host slice lies outside the call's output");
    }
    std::memcpy(buffer.data() + slice.file_offset, storage.data() + at, slice.size);
  }
  // Counts empty slices too, but not one that threw.
  ++output.captured;
}

// Each end is exclusive and starts the next range: 3, 3, 7 give [0, 3), [3, 3) and [3, 7).
std::vector<std::pair<std::uint64_t, std::uint64_t>> host_batch_ranges(
    std::span<const std::uint32_t> ends) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  ranges.reserve(ends.size());
  std::uint64_t start = 0;
  for (const std::uint32_t end : ends) {
    ranges.emplace_back(start, end);
    start = end;
  }
  return ranges;
}

bool host_call_reuses_storage(const HostCall& call) {
  // Two ranges [a, b) and [c, d) overlap when a < d and c < b. Sorted by page, start
  // and end, a range overlaps an earlier one exactly when it starts before the largest
  // end among the ranges of its page that start before it, or when it and the range
  // just before it share their start and neither is empty. One sort, one sweep.
  struct Range {
    std::uint32_t page;
    std::uint64_t start;
    std::uint64_t end;
    // Compares members in declaration order, so page, start, end is the sort key the sweep depends
    // on.
    auto operator<=>(const Range&) const = default;
  };
  std::vector<Range> ranges;
  ranges.reserve(call.inputs.size() + call.outputs.size());
  for (const auto* slices : {&call.inputs, &call.outputs}) {
    for (const auto& slice : *slices) {
      ranges.push_back(
          {slice.page, slice.page_offset, saturating_add(slice.page_offset, slice.size)});
    }
  }
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t end_before = 0;  // largest end of the page's ranges that start earlier
  std::uint64_t end_here = 0;    // largest end of the page's ranges with this start
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const Range& range = ranges[i];
    const bool same_page = i > 0 && ranges[i - 1].page == range.page;
    if (!same_page) {
      end_before = 0;
      end_here = 0;
    } else if (ranges[i - 1].start != range.start) {
      // A new start moves the previous group's largest end into end_before: after [0, 8), a start
      // of 4 is below 8 and overlaps, while a start of 8 does not.
      end_before = std::max(end_before, end_here);
      end_here = 0;
    } else if (ranges[i - 1].start < ranges[i - 1].end && range.start < range.end) {
      return true;
    }
    // An empty range strictly inside an earlier one also counts: [4, 4) after [0, 8).
    if (range.start < end_before) return true;
    end_here = std::max(end_here, range.end);
  }
  return false;
}

}  // namespace mox_driver
