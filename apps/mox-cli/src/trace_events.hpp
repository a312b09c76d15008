// A profile report in the Trace Event Format: the JSON object form
// ({"displayTimeUnit", "traceEvents"}) that general trace viewers read.
//
// One process, "MOX device", with one thread per physical tile (thread id = tile,
// named "tile {n}" and sorted by tile). Every sample is a complete event placed on the
// shared time line from the cycle origin; its exchange activities are complete events
// "send" and "receive" nested inside it. Times are microseconds, fine enough to keep
// single cycles apart; every time is rounded from a whole cycle count, so a nested
// event never pokes out of its sample.
#pragma once

#include <cstdint>
#include <functional>
#include <mox_package/profile_report.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mox_stack {

// Cycle counts as trace times: microseconds in binary fixed point, with the fewest
// fraction bits for which one cycle is at least one unit (up to 38 bits, clocks up to
// 2^38 MHz), printed exactly in decimal. Such a time reads back as the same double,
// and the sum of a start and a duration is exact, so a viewer that adds "ts" and
// "dur" finds that a nested event ends where its parent does, not one rounding
// error past it.
class TraceClock {
 public:
  explicit TraceClock(std::uint64_t clock_hz);  // clock_hz > 0
  unsigned fraction_bits() const { return fraction_bits_; }
  // `cycles` in units of 2^-fraction_bits() microseconds, rounded to the nearest
  // (halves up).
  std::uint64_t units(std::uint64_t cycles) const;
  // Appends `units` as an exact decimal number, without trailing zeros.
  void append(std::string& out, std::uint64_t units) const;

 private:
  std::uint64_t clock_hz_;
  unsigned fraction_bits_ = 0;
};

// An exchange activity as a span of cycles from the start of its sample.
struct ActivitySpan {
  mox_package::ProfileExchangeActivityKind kind;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const ActivitySpan&, const ActivitySpan&) = default;
};

// The activities of a sample lasting `duration` cycles as spans that nest: each cut to
// the sample; overlapping or touching activities of one kind merged; every merged
// send a top-level span; receives cut at send boundaries, so a receive piece lies
// either inside one send (following it) or outside all of them. Empty spans are
// dropped. The result is ordered by start, a send before a receive starting with it.
// Cycles covered by each kind are exactly those some activity of that kind covers.
std::vector<ActivitySpan> nested_activity_spans(
    std::span<const mox_package::ProfileExchangeActivity> activities, std::uint32_t duration);

struct TraceCounts {
  std::uint64_t tiles = 0;   // threads: distinct physical tiles
  std::uint64_t events = 0;  // complete events: samples and their activities
};

// The part of a profile an export holds: samples of the listed tiles that overlap
// [from, to) cycles of the shared time line. Samples are kept whole.
struct TraceSelection {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tiles;  // inclusive ranges; empty: all
  std::uint64_t from = 0;
  std::optional<std::uint64_t> to;  // none: to the end

  bool holds_tile(std::uint32_t physical_tile) const;
  bool overlaps(std::uint64_t start, std::uint64_t end) const;
};

// Writes the trace of `report` to `out`, in pieces as it is produced: memory beyond
// the report is a bounded buffer and the text of recently seen steps. Tile events
// follow the report's order. Throws std::runtime_error when the report's clock is 0
// (cycles then have no time), before anything is written.
TraceCounts write_trace_events(const mox_package::ProfileReport& report,
                               const std::function<void(std::string_view)>& out,
                               const TraceSelection& selection = {});

}  // namespace mox_stack
