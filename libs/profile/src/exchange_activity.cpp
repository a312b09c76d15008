/*
 * Sweeps each exchange step's activities to split its scheduled cycles by role, and gathers
 * per-phase extremes over all tiles. One pass over the samples feeds both: role cycles add up per
 * sample, while the phase figures are added once per (phase, epoch) pair after the pass, when the
 * extremes are final. All starts are offsets from the shared cycle origin, so tiles can be
 * compared.
 */
#include <algorithm>
#include <mox_profile/cycles.hpp>
#include <mox_profile/exchange_activity.hpp>
#include <unordered_map>
#include <vector>

namespace mox_profile {
namespace {

using mox_package::ProfileExchangeActivityKind;

struct Boundary {
  std::uint32_t cycle;
  ProfileExchangeActivityKind kind;
  int delta;  // +1 at a start, −1 at an end
};

// Starts and ends are offsets from the cycle origin; event_cycles is the largest schedule of any
// sample in the phase.
struct PhaseEntry {
  std::uint64_t earliest_start;
  std::uint64_t latest_start;
  std::uint64_t latest_end;
  std::uint64_t event_cycles;
};

// The roles' cycles of one step's activities, sorting `boundaries` (scratch).
RoleCycles role_cycles(std::span<const mox_package::ProfileExchangeActivity> activities,
                       std::uint32_t event_cycles, std::vector<Boundary>& boundaries) {
  boundaries.clear();
  for (const auto& activity : activities) {
    const std::uint32_t start = std::min(activity.start_cycle, event_cycles);
    const std::uint32_t end = std::min(activity.end_cycle, event_cycles);
    // Clamping can empty an activity that starts at or after the schedule's end, so this test must
    // follow it.
    if (start >= end) continue;
    boundaries.push_back({start, activity.kind, +1});
    boundaries.push_back({end, activity.kind, -1});
  }
  std::sort(boundaries.begin(), boundaries.end(),
            [](const Boundary& a, const Boundary& b) { return a.cycle < b.cycle; });

  RoleCycles cycles;
  std::uint64_t previous = 0;
  std::int64_t sending = 0;
  std::int64_t receiving = 0;
  for (std::size_t i = 0; i < boundaries.size();) {
    const std::uint32_t cycle = boundaries[i].cycle;
    // The counts describe the stretch since the previous boundary, so they are charged before this
    // cycle's deltas apply. With 100 event cycles, a send [10, 40) and a receive [30, 120) give
    // send 30, receive 70, simultaneous 10 and idle 10.
    const std::uint64_t span = saturating_sub(cycle, previous);
    if (sending > 0) cycles.send += span;
    if (receiving > 0) cycles.receive += span;
    if (sending > 0 && receiving > 0) cycles.simultaneous += span;
    if (sending == 0 && receiving == 0) cycles.idle += span;
    // Every boundary at this cycle is applied before the next span is charged, so the order the
    // sort leaves among equal cycles does not matter.
    for (; i < boundaries.size() && boundaries[i].cycle == cycle; ++i) {
      (boundaries[i].kind == ProfileExchangeActivityKind::Send ? sending : receiving) +=
          boundaries[i].delta;
    }
    previous = cycle;
  }
  // The tail after the last boundary is idle, as is the whole schedule when no activity remains.
  cycles.idle += saturating_sub(event_cycles, previous);
  return cycles;
}

}  // namespace

RoleCycles exchange_role_cycles(std::span<const mox_package::ProfileExchangeActivity> activities,
                                std::uint32_t event_cycles) {
  std::vector<Boundary> boundaries;
  return role_cycles(activities, event_cycles, boundaries);
}

ExchangeActivitySummary exchange_activity_summary(const mox_package::ProfileReport& report) {
  ExchangeActivitySummary summary;
  const std::uint32_t origin = cycle_origin(report);
  // Phase entries start empty; the first sample of a phase sets all four values, as
  // min/max against these starting values gives exactly its own.
  std::unordered_map<std::uint64_t, std::size_t> phase_index;
  std::vector<PhaseEntry> phases;
  std::vector<mox_package::ProfileExchangeActivity> activities;  // scratch, per sample
  std::vector<Boundary> boundaries;

  for (const auto& tile : report.tiles()) {
    for (const auto sample : tile.samples) {
      const auto step = sample.step();
      if (step.kind() != mox_package::ProfileStepKind::Exchange) continue;
      ++summary.exchange_samples;
      const std::uint32_t event_cycles = step.exchange_event_cycles();
      if (event_cycles == 0) continue;

      // Phase in the high half and epoch in the low half, so distinct pairs never share a key.
      const std::uint64_t key = static_cast<std::uint64_t>(step.phase()) << 32 | step.epoch();
      const auto [at, inserted] = phase_index.try_emplace(key, phases.size());
      if (inserted) phases.push_back(PhaseEntry{std::uint64_t(-1), 0, 0, 0});
      // The u32 cast keeps the offset right across a counter wrap; widening it to 64 bits then
      // lets the end pass 2^32 without wrapping.
      const std::uint64_t start = static_cast<std::uint32_t>(sample.start_cycle() - origin);
      const std::uint64_t end = start + duration(sample);
      auto& e = phases[at->second];
      e.earliest_start = std::min(e.earliest_start, start);
      e.latest_start = std::max(e.latest_start, start);
      e.latest_end = std::max(e.latest_end, end);
      e.event_cycles = std::max<std::uint64_t>(e.event_cycles, event_cycles);

      const auto listed = step.exchange_activities();
      // A step without activities has already counted towards its phase, but adds no role cycles,
      // not even idle ones.
      if (listed.empty()) continue;
      activities.clear();
      for (const auto activity : listed) {
        activities.push_back(activity.to_activity());
        // Counted before clamping, so intervals that the sweep drops as empty are included.
        ++(activity.kind() == ProfileExchangeActivityKind::Send ? summary.send_intervals
                                                                : summary.receive_intervals);
      }
      ++summary.described_samples;
      const RoleCycles roles = role_cycles(activities, event_cycles, boundaries);
      summary.estimated_send_work_cycles += roles.send;
      summary.estimated_receive_work_cycles += roles.receive;
      summary.estimated_simultaneous_work_cycles += roles.simultaneous;
      summary.estimated_idle_work_cycles += roles.idle;
    }
  }

  for (const auto& entry : phases) {
    // Measured time begins when the last sample of the phase starts. For starts 100 and 130, a
    // latest end of 300 and 150 event cycles, the wait is 30, the measured time 170 and the
    // boundary 20.
    const std::uint64_t measured = saturating_sub(entry.latest_end, entry.latest_start);
    summary.measured_phase_cycles += measured;
    summary.scheduled_event_cycles += entry.event_cycles;
    summary.arrival_wait_cycles += saturating_sub(entry.latest_start, entry.earliest_start);
    // A phase that ran shorter than its schedule adds 0 here, so scheduled and boundary cycles can
    // together exceed the measured ones.
    summary.phase_boundary_cycles += saturating_sub(measured, entry.event_cycles);
  }
  return summary;
}

}  // namespace mox_profile
