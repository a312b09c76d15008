// The exchange activity summary: how exchange steps split their scheduled cycles
// into sending, receiving, both and neither, and how each exchange phase (a
// (phase, epoch) pair) splits its measured time into arrival wait, scheduled work
// and phase boundary.
#pragma once

#include <cstdint>
#include <mox_package/profile_report.hpp>
#include <span>

namespace mox_profile {

struct ExchangeActivitySummary {
  std::uint64_t exchange_samples = 0;
  std::uint64_t described_samples = 0;  // non-zero event cycles and some activity
  std::uint64_t send_intervals = 0;
  std::uint64_t receive_intervals = 0;
  std::uint64_t estimated_send_work_cycles = 0;
  std::uint64_t estimated_receive_work_cycles = 0;
  std::uint64_t estimated_simultaneous_work_cycles = 0;
  std::uint64_t estimated_idle_work_cycles = 0;
  std::uint64_t measured_phase_cycles = 0;
  std::uint64_t scheduled_event_cycles = 0;
  std::uint64_t arrival_wait_cycles = 0;
  std::uint64_t phase_boundary_cycles = 0;
};

struct RoleCycles {
  std::uint64_t send = 0;
  std::uint64_t receive = 0;
  std::uint64_t simultaneous = 0;
  std::uint64_t idle = 0;
  friend bool operator==(const RoleCycles&, const RoleCycles&) = default;
};

// Cycles of [0, event_cycles) with a send active, a receive active, both, and
// neither. Activities are clamped to the scheduled cycles; empty ones are ignored
// and overlapping ones of one kind count once.
RoleCycles exchange_role_cycles(std::span<const mox_package::ProfileExchangeActivity> activities,
                                std::uint32_t event_cycles);

// Never fails.
ExchangeActivitySummary exchange_activity_summary(const mox_package::ProfileReport& report);

}  // namespace mox_profile
