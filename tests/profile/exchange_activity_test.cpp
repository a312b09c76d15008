// The exchange activity summary and the per-step role sweep.
#include <gtest/gtest.h>

#include <mox_profile/exchange_activity.hpp>

#include "profile_builder.hpp"

namespace {

using mox_package::ProfileExchangeActivity;
using mox_package::ProfileStepKind;
using mox_profile::RoleCycles;
using mox_test::ProfileBuilder;

constexpr auto kSend = mox_package::ProfileExchangeActivityKind::Send;
constexpr auto kReceive = mox_package::ProfileExchangeActivityKind::Receive;

// The expected values are send, receive, simultaneous and idle cycles, in that order. Simultaneous
// cycles are counted in send and receive too, so send + receive - simultaneous + idle equals
// event_cycles. In the first case that is 40 + 40 - 20 + 40 = 100.
struct RoleCase {
  std::string name;
  std::vector<ProfileExchangeActivity> activities;
  std::uint32_t event_cycles;
  RoleCycles expected;
};

class ExchangeRoleCycles : public testing::TestWithParam<RoleCase> {};

TEST_P(ExchangeRoleCycles, SplitsScheduledCyclesByActiveRoles) {
  const auto& c = GetParam();
  EXPECT_EQ(mox_profile::exchange_role_cycles(c.activities, c.event_cycles), c.expected);
}

// Intervals are half-open and cut to the schedule: a send from 50 to 200 in 100 cycles counts as
// 50, and one that starts at 120 counts as nothing. Sends that overlap are merged, so 0..10 and
// 5..15 make 15. When one role ends at the cycle where the other begins, there is no simultaneous
// cycle. The names serve directly as test names and so may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExchangeRoleCycles,
    testing::Values(
        RoleCase{"send_and_receive_overlap",
                 {{kSend, 0, 40}, {kReceive, 20, 60}},
                 100,
                 {40, 40, 20, 40}},
        RoleCase{"clamped_to_the_schedule", {{kSend, 50, 200}}, 100, {50, 0, 0, 50}},
        RoleCase{"beyond_the_schedule_is_ignored", {{kSend, 120, 150}}, 100, {0, 0, 0, 100}},
        RoleCase{
            "overlapping_sends_count_once", {{kSend, 0, 10}, {kSend, 5, 15}}, 100, {15, 0, 0, 85}},
        RoleCase{"reversed_and_empty_are_ignored",
                 {{kSend, 30, 10}, {kReceive, 5, 5}},
                 50,
                 {0, 0, 0, 50}},
        RoleCase{"end_meets_start", {{kReceive, 0, 10}, {kSend, 10, 20}}, 20, {10, 10, 0, 0}},
        RoleCase{"nothing_scheduled", {{kSend, 0, 10}}, 0, {0, 0, 0, 0}},
        RoleCase{"no_activities", {}, 70, {0, 0, 0, 70}}),
    [](const auto& info) { return info.param.name; });

TEST(ExchangeActivitySummary, ReportWithoutExchangeSamplesIsAllZero) {
  const auto summary = mox_profile::exchange_activity_summary(
      ProfileBuilder().tile(0).sample(mox_test::compute_step("k"), 0, 10).build());
  EXPECT_EQ(summary.exchange_samples, 0U);
  EXPECT_EQ(summary.measured_phase_cycles, 0U);
  EXPECT_EQ(summary.estimated_idle_work_cycles, 0U);
}

// The step has a schedule of 0 cycles. Although it lists a send and lasted 10 cycles, neither its
// interval nor its phase may enter the totals.
TEST(ExchangeActivitySummary, UnscheduledExchangeCountsOnlyAsAnExchangeSample) {
  const auto summary = mox_profile::exchange_activity_summary(
      ProfileBuilder()
          .tile(0)
          .sample(mox_test::exchange_step(1, 0, {{kSend, 0, 5}}), 0, 10)
          .build());
  EXPECT_EQ(summary.exchange_samples, 1U);
  EXPECT_EQ(summary.described_samples, 0U);
  EXPECT_EQ(summary.send_intervals, 0U);
  EXPECT_EQ(summary.measured_phase_cycles, 0U);
  EXPECT_EQ(summary.scheduled_event_cycles, 0U);
}

TEST(ExchangeActivitySummary, PhasesSplitIntoArrivalWaitWorkAndBoundary) {
  // Three tiles in one phase start at 100, 110, 130 and end at 300, 305, 320; the
  // largest schedule is 150 cycles. An undescribed step still counts for its phase.
  const auto described = mox_test::exchange_step(5, 150, {{kSend, 0, 40}, {kReceive, 20, 60}});
  // This step has a schedule but no activities, so it isn't counted as described. Its start and
  // end still belong to the phase.
  const auto smaller = mox_test::exchange_step(5, 120);
  const auto report = ProfileBuilder()
                          .tile(0)
                          .sample(mox_test::compute_step("k"), 0, 100)
                          .sample(described, 100, 300)
                          .tile(1)
                          .sample(smaller, 110, 305)
                          .tile(2)
                          .sample(described, 130, 320)
                          .build();
  const auto summary = mox_profile::exchange_activity_summary(report);
  EXPECT_EQ(summary.exchange_samples, 3U);
  EXPECT_EQ(summary.described_samples, 2U);
  EXPECT_EQ(summary.send_intervals, 2U);
  EXPECT_EQ(summary.receive_intervals, 2U);
  // Each of the two described samples adds 40 send, 40 receive and 20 simultaneous cycles, and 150
  // - 60 = 90 idle ones.
  EXPECT_EQ(summary.estimated_send_work_cycles, 80U);
  EXPECT_EQ(summary.estimated_receive_work_cycles, 80U);
  EXPECT_EQ(summary.estimated_simultaneous_work_cycles, 40U);
  EXPECT_EQ(summary.estimated_idle_work_cycles, 2 * 90U);
  // The phase is measured from the last arrival to the last end, 320 - 130 = 190. The wait before
  // it, 130 - 100 = 30, is kept apart. What the largest schedule doesn't explain, 190 - 150 = 40,
  // is the phase boundary.
  EXPECT_EQ(summary.measured_phase_cycles, 190U);
  EXPECT_EQ(summary.scheduled_event_cycles, 150U);
  EXPECT_EQ(summary.arrival_wait_cycles, 30U);
  EXPECT_EQ(summary.phase_boundary_cycles, 40U);
}

TEST(ExchangeActivitySummary, EpochsSeparatePhasesAndOffsetsShareTheOriginAcrossAWrap) {
  // Both steps carry the same phase number 2 and differ only in the epoch, the last argument.
  // Merged into one phase they would give a schedule of 10 cycles instead of 20.
  const auto epoch0 = mox_test::exchange_step(2, 10, {}, 0);
  const auto epoch1 = mox_test::exchange_step(2, 10, {}, 1);
  const auto report = ProfileBuilder()
                          .tile(0)
                          .sample(epoch0, 0xFFFFFFF0, 0x10)  // offsets 0..32
                          .sample(epoch1, 0x10, 0x30)        // 32..64
                          .tile(1)
                          .sample(epoch0, 0xFFFFFFF8, 0x18)  // 8..40
                          .build();
  const auto summary = mox_profile::exchange_activity_summary(report);
  // Offsets count from 0xFFFFFFF0, the earliest first start, so the wrap disappears. Epoch 0 runs
  // from its last arrival at 8 to 40, and epoch 1 from 32 to 64.
  EXPECT_EQ(summary.measured_phase_cycles, (40U - 8U) + (64U - 32U));
  EXPECT_EQ(summary.scheduled_event_cycles, 20U);
  // Only epoch 0 has two tiles to wait for each other, with starts at 0 and 8. Epoch 1 has a
  // single sample and adds no wait.
  EXPECT_EQ(summary.arrival_wait_cycles, 8U);
  // Each epoch measures 32 cycles against a schedule of 10, which leaves 22 for each.
  EXPECT_EQ(summary.phase_boundary_cycles, 22U + 22U);
}

}  // namespace
