// The shared cycle arithmetic: durations, the cycle origin across a counter wrap,
// the initial entry span, percentiles, interval unions and milliseconds.
#include <gtest/gtest.h>

#include <mox_profile/cycles.hpp>

#include "profile_builder.hpp"

namespace {

using mox_package::ProfileStepKind;
using mox_profile::StepKind;
using mox_test::ProfileBuilder;

// The cycle tests that use this step look only at the start and end counters, so its content
// doesn't matter.
const auto kStep = mox_test::compute_step("k");

TEST(Duration, WrapsModuloTwoToThe32) {
  // Durations are end minus start in 32-bit arithmetic. From 0xFFFFFFF0 to 0x10 the counter passes
  // zero, which makes 0x20 cycles. An end below the start is always read as a wrap, so 10 to 5 is
  // 2^32 - 5 and never negative.
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> cases = {
      {100, 150, 50}, {7, 7, 0}, {0xFFFFFFF0, 0x10, 0x20}, {10, 5, 0xFFFFFFFB}};
  for (const auto& [start, end, expected] : cases) {
    const auto report = ProfileBuilder().tile(0).sample(kStep, start, end).build();
    EXPECT_EQ(mox_profile::duration(report.tiles()[0].samples[0]), expected)
        << start << ".." << end;
  }
}

TEST(KindOf, MapsEveryKindAndNamesIt) {
  const std::vector<std::tuple<ProfileStepKind, StepKind, std::string>> cases = {
      {ProfileStepKind::Exchange, StepKind::Exchange, "exchange"},
      {ProfileStepKind::Compute, StepKind::Compute, "compute"},
      {ProfileStepKind::Synchronization, StepKind::Synchronization, "synchronization"},
      {ProfileStepKind::Idle, StepKind::Idle, "idle"}};
  for (const auto& [wire, kind, name] : cases) {
    const auto report = ProfileBuilder().tile(0).sample(mox_test::step_of_kind(wire), 0, 1).build();
    // The step is read back through a built report, so the mapping is tested on what a report
    // hands out.
    const auto step = report.tiles()[0].samples[0].step();
    EXPECT_EQ(mox_profile::kind_of(step), kind);
    EXPECT_EQ(mox_profile::kind_name(mox_profile::kind_of(step)), name);
  }
}

TEST(CycleOrigin, IsTheEarliestFirstStartAcrossAWrap) {
  // Tile 1 starts at 2^32 − 16 and tile 2 at 16: tile 1 is 32 cycles earlier.
  const auto report = ProfileBuilder()
                          .tile(0)
                          .tile(2)
                          .sample(kStep, 16, 40)
                          .tile(1)
                          .sample(kStep, 0xFFFFFFF0, 0xFFFFFFF8)
                          .build();
  // A plain unsigned minimum would choose 16 here. Tile 0 has no samples and must not take part,
  // and the tiles are deliberately not in numeric order.
  const std::uint32_t origin = mox_profile::cycle_origin(report);
  EXPECT_EQ(origin, 0xFFFFFFF0U);
  // The last tile to start does so at 16, and 16 - 0xFFFFFFF0 is 32 in 32-bit arithmetic.
  EXPECT_EQ(mox_profile::initial_sample_entry_span(report, origin), 32U);
}

TEST(CycleOrigin, OnlyFirstSamplesCountAndEmptyReportsGiveZero) {
  const auto report = ProfileBuilder()
                          .tile(0)
                          .sample(kStep, 500, 600)
                          .sample(kStep, 100, 200)  // not a first sample
                          .tile(1)
                          .sample(kStep, 300, 400)
                          .build();
  // The first starts are 500 and 300. The start at 100 is lower but comes second on its tile, so
  // the origin is 300 and the span 500 - 300 = 200.
  EXPECT_EQ(mox_profile::cycle_origin(report), 300U);
  EXPECT_EQ(mox_profile::initial_sample_entry_span(report, 300), 200U);
  const auto empty = ProfileBuilder().tile(4).build();
  EXPECT_EQ(mox_profile::cycle_origin(empty), 0U);
  EXPECT_EQ(mox_profile::initial_sample_entry_span(empty, 0), 0U);
}

TEST(Percentile, PicksTheFlooredIndex) {
  // The index is (count - 1) * percent / 100, rounded down. For four values, 50 gives 1.5 and so
  // index 1, and 95 gives 2.85 and so index 2. The values are passed in ascending order.
  const std::vector<std::uint32_t> four = {10, 20, 30, 40};
  EXPECT_EQ(mox_profile::percentile(four, 50), 20U);  // index 1
  EXPECT_EQ(mox_profile::percentile(four, 95), 30U);  // index 2
  EXPECT_EQ(mox_profile::percentile(four, 100), 40U);
  EXPECT_EQ(mox_profile::percentile(four, 0), 10U);
  // An empty list has no element to pick and yields 0.
  EXPECT_EQ(mox_profile::percentile({}, 50), 0U);
  const std::vector<std::uint32_t> one = {7};
  EXPECT_EQ(mox_profile::percentile(one, 95), 7U);
}

TEST(UnionLength, MergesOverlappingAndTouchingIntervals) {
  using Intervals = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // The order of the intervals must not matter, and shared cycles count once. The last row starts
  // at 2^33: cut to 32 bits, its first interval would fall onto 0..5 and the result would be 5
  // instead of 10.
  const std::vector<std::pair<Intervals, std::uint64_t>> cases = {
      {{}, 0},
      {{{0, 10}, {5, 20}}, 20},
      {{{5, 20}, {0, 10}}, 20},
      {{{0, 10}, {10, 20}}, 20},              // touching
      {{{0, 10}, {11, 20}}, 19},              // a gap of one
      {{{0, 100}, {10, 20}, {30, 40}}, 100},  // nested
      {{{1ULL << 33, (1ULL << 33) + 5}, {0, 5}}, 10},
  };
  // Binding by value gives each round its own modifiable copy of the intervals, which a reference
  // into the const table wouldn't.
  for (auto [intervals, expected] : cases) {
    EXPECT_EQ(mox_profile::union_length(intervals), expected);
  }
}

TEST(CyclesToMs, DividesByTheClockAndIsZeroWithoutOne) {
  EXPECT_DOUBLE_EQ(mox_profile::cycles_to_ms(1500000, 1000000000), 1.5);
  // This asks for the exact double, so a change in the order of multiplying and dividing could
  // fail it through rounding.
  EXPECT_EQ(mox_profile::cycles_to_ms(1, 3), 1000.0 / 3.0);
  // A clock of 0 gives 0 ms instead of a division by zero.
  EXPECT_EQ(mox_profile::cycles_to_ms(12345, 0), 0.0);
  EXPECT_EQ(mox_profile::cycles_to_ms(0, 1500000000), 0.0);
}

}  // namespace
