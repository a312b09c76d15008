/*
 * Places wrapping u32 cycle counters on one time line and derives figures from them. The origin
 * comes first, since the entry span is measured from it; the percentile, interval union and
 * millisecond helpers stand alone and return 0 for empty input or a zero clock.
 */
#include <algorithm>
#include <limits>
#include <mox_profile/cycles.hpp>

namespace mox_profile {

std::string_view kind_name(StepKind kind) {
  switch (kind) {
    case StepKind::Exchange:
      return "exchange";
    case StepKind::Compute:
      return "compute";
    case StepKind::Synchronization:
      return "synchronization";
    case StepKind::Idle:
      return "idle";
  }
  // Reached only by a value outside the enumerators, which kind_of can produce because it casts
  // unchecked.
  return "idle";
}

std::uint32_t cycle_origin(const mox_package::ProfileReport& report) {
  std::uint32_t reference = 0;
  bool have_reference = false;
  std::int32_t earliest = 0;
  for (const auto& tile : report.tiles()) {
    if (tile.samples.empty()) continue;
    const std::uint32_t start = tile.samples.front().start_cycle();
    if (!have_reference) {
      reference = start;
      have_reference = true;
    }
    // The distance from the reference, read as signed, survives one counter wrap.
    const auto distance = static_cast<std::int32_t>(start - reference);
    // With a reference of 0x10, a start of 0xFFFFFFF0 reads as −32 and moves the origin back
    // before the wrap. Starts must lie within 2^31 cycles of the reference.
    earliest = std::min(earliest, distance);
  }
  return reference + static_cast<std::uint32_t>(earliest);
}

std::uint64_t initial_sample_entry_span(const mox_package::ProfileReport& report,
                                        std::uint32_t origin) {
  std::uint32_t span = 0;
  for (const auto& tile : report.tiles()) {
    if (tile.samples.empty()) continue;
    span = std::max(span, tile.samples.front().start_cycle() - origin);
  }
  return span;
}

std::uint32_t percentile(std::span<const std::uint32_t> sorted, std::uint32_t percent) {
  if (sorted.empty()) return 0;
  // Rounds down: for 10 values, percent 95 gives 855 / 100, index 8. The clamp below covers
  // percents above 100.
  const std::uint64_t index = static_cast<std::uint64_t>(percent) * (sorted.size() - 1) / 100;
  return sorted[std::min<std::uint64_t>(index, sorted.size() - 1)];
}

std::uint64_t union_length(std::span<std::pair<std::uint64_t, std::uint64_t>> intervals) {
  if (intervals.empty()) return 0;
  std::sort(intervals.begin(), intervals.end());
  // Reversed intervals (end before start) have no length.
  const auto length = [](std::uint64_t start, std::uint64_t end) {
    return end > start ? end - start : 0;
  };
  std::uint64_t total = 0;
  auto [start, end] = intervals.front();
  for (const auto& [next_start, next_end] : intervals.subspan(1)) {
    if (next_start <= end) {
      // The maximum keeps an interval nested in the current one from shortening it.
      end = std::max(end, next_end);
    } else {
      total += length(start, end);
      start = next_start;
      end = next_end;
    }
  }
  return total + length(start, end);
}

double cycles_to_ms(std::uint64_t cycles, std::uint64_t clock_hz) {
  if (clock_hz == 0) return 0.0;
  return static_cast<double>(cycles) * 1000.0 / static_cast<double>(clock_hz);
}

}  // namespace mox_profile
