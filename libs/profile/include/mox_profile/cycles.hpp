// Cycle arithmetic and step kinds shared by the profile analyses.
//
// Device cycle counters are u32 and wrap; a sample's duration is taken modulo 2^32
// and every tile's samples are placed on one time line starting at the cycle origin,
// the earliest first start over all tiles (valid across one counter wrap).
#pragma once

#include <cstdint>
#include <mox_package/profile_report.hpp>
#include <span>
#include <string_view>
#include <utility>

namespace mox_profile {

enum class StepKind : std::uint8_t { Exchange, Compute, Synchronization, Idle };

std::string_view kind_name(StepKind kind);  // "exchange", "compute", ...

// end_cycle − start_cycle modulo 2^32.
inline std::uint32_t duration(const mox_package::CycleSample& sample) {
  return sample.end_cycle() - sample.start_cycle();
}
inline StepKind kind_of(mox_package::ProfileStepKind kind) {
  return static_cast<StepKind>(static_cast<std::uint8_t>(kind));
}
inline StepKind kind_of(const mox_package::StepView& step) { return kind_of(step.kind()); }
inline StepKind kind_of(const mox_package::ProfileStep& step) { return kind_of(step.kind); }

// a − b, or 0 when b is larger: cycle spans never go below zero.
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

// The earliest first-sample start over all tiles; 0 when no tile has samples.
std::uint32_t cycle_origin(const mox_package::ProfileReport& report);

// Cycles from `origin` until the last tile started its first sample; 0 when no tile
// has samples.
std::uint64_t initial_sample_entry_span(const mox_package::ProfileReport& report,
                                        std::uint32_t origin);

// Element ⌊percent × (n − 1) / 100⌋ of ascending `sorted`; 0 when empty.
std::uint32_t percentile(std::span<const std::uint32_t> sorted, std::uint32_t percent);

// Total length of the union of half-open [start, end) intervals; touching intervals
// merge. Sorts `intervals` in place.
std::uint64_t union_length(std::span<std::pair<std::uint64_t, std::uint64_t>> intervals);

// cycles × 1000 / clock_hz in double precision; 0.0 for a zero clock.
double cycles_to_ms(std::uint64_t cycles, std::uint64_t clock_hz);

}  // namespace mox_profile
