// The calibration database: keys, per-invocation cycles, statistics, failures and
// the JSON form.
#include <gtest/gtest.h>

#include <mox_base/json.hpp>
#include <mox_profile/calibration.hpp>

#include "profile_builder.hpp"

namespace {

using mox_package::ProfileMetadata;
using mox_package::ProfileStepKind;
using mox_profile::CalibrationError;
using mox_test::ProfileBuilder;

// The target and build id are fixed here, and the tests that look at the database header expect
// these same two strings.
mox_profile::CalibrationDatabase calibrate(const std::vector<mox_package::ProfileReport>& reports) {
  return mox_profile::calibrate_profiles(reports, "mox21", "build-1");
}

// Turns a whole database into text, which lets a test compare two databases in every written field
// with one string comparison.
std::string json_of(const mox_profile::CalibrationDatabase& database) {
  std::string text;
  mox_base::JsonWriter out(text);
  mox_profile::write_json(database, out);
  return text;
}

// Runs one 10-cycle sample (100 to 110) through calibration. With a single sample the minimum is
// that sample's cycles per invocation, so the result shows directly how the invocations text was
// used. If no measurement came out, at(0) would throw and fail the test.
std::uint32_t cycles_with_invocations(const std::string& invocations) {
  const auto report =
      ProfileBuilder()
          .tile(0)
          .sample(mox_test::compute_step("k", 0, {{"invocations", invocations}}), 100, 110)
          .build();
  const auto database = calibrate({report});
  return database.measurements.at(0).minimum_cycles;
}

TEST(ParseInvocations, AcceptsUnsignedDecimalWithOptionalPlus) {
  // The whole text must be a number: one plus sign may lead, but spaces, a second sign or trailing
  // letters reject it. 4294967295 is the largest 32-bit value, and one more gives no value instead
  // of wrapping to 0.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"4", 4},
      {"+4", 4},
      {"0", 0},
      {"007", 7},
      {"4294967295", 4294967295U},
      {"4294967296", std::nullopt},
      {"-2", std::nullopt},
      {"four", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 4", std::nullopt},
      {"4 ", std::nullopt},
      {"++4", std::nullopt},
      {"+-4", std::nullopt},
      {"4x", std::nullopt}};
  for (const auto& [text, value] : cases) {
    // The quotes in the failure output keep the empty text and the texts with spaces recognisable.
    EXPECT_EQ(mox_profile::parse_invocations(text), value) << '"' << text << '"';
  }
}

TEST(Calibration, CyclesPerInvocationRoundUp) {
  EXPECT_EQ(cycles_with_invocations("4"), 3U);  // ⌈10 / 4⌉
  EXPECT_EQ(cycles_with_invocations("+5"), 2U);
  EXPECT_EQ(cycles_with_invocations("0"), 10U);  // at least 1
  // A text that doesn't parse counts as one invocation, so the 10 cycles stay undivided and the
  // sample is kept.
  EXPECT_EQ(cycles_with_invocations("-2"), 10U);
  EXPECT_EQ(cycles_with_invocations("four"), 10U);
}

// Metadata is a list, so a name can occur twice. Here the first entry decides: 10 / 2 is 5,
// whereas the later 5 would give 2. Dimensions work the other way round, as the later test on them
// shows.
TEST(Calibration, OnlyTheFirstInvocationsEntryCounts) {
  const auto report =
      ProfileBuilder()
          .tile(0)
          .sample(mox_test::compute_step("k", 0, {{"invocations", "2"}, {"invocations", "5"}}), 0,
                  10)
          .build();
  EXPECT_EQ(calibrate({report}).measurements.at(0).minimum_cycles, 5U);
}

// The end lies one below the start, so the duration wraps to 0xFFFFFFFF. Half of that, rounded up,
// is 0x80000000. Rounding by first adding divisor - 1 in 32 bits would overflow to 0 and give 0
// cycles.
TEST(Calibration, WrappedDurationsAreDividedInU32) {
  const auto report =
      ProfileBuilder()
          .tile(0)
          .sample(mox_test::compute_step("k", 0, {{"invocations", "2"}}), 0xFFFFFFFF, 0xFFFFFFFE)
          .build();
  EXPECT_EQ(calibrate({report}).measurements.at(0).maximum_cycles, 0x80000000U);
}

TEST(Calibration, DimensionsExcludeReasonValueAndInvocationsAndLaterEntriesWin) {
  const auto step = [](std::vector<ProfileMetadata> metadata) {
    return mox_test::compute_step("mm", 0, std::move(metadata));
  };
  // The first two samples differ only in reason, value and invocations, which are left out of the
  // key, so both fall under m=1. In the fourth sample the later m=1 replaces m=0, which gives it
  // the same key as the third.
  const auto report = ProfileBuilder()
                          .tile(0)
                          .sample(step({{"m", "1"}, {"reason", "a"}, {"value", "x"}}), 0, 10)
                          .sample(step({{"m", "1"}, {"reason", "b"}, {"invocations", "1"}}), 0, 20)
                          .sample(step({{"m", "1"}, {"n", "2"}}), 0, 30)
                          .sample(step({{"m", "0"}, {"m", "1"}, {"n", "2"}}), 0, 40)
                          .build();
  const auto database = calibrate({report});
  // Four samples must collapse into two keys. The check is an ASSERT because the lines below index
  // both entries.
  ASSERT_EQ(database.measurements.size(), 2U);
  EXPECT_EQ(database.measurements[0].key.dimensions,
            (std::map<std::string, std::string>{{"m", "1"}}));
  EXPECT_EQ(database.measurements[0].samples, 2U);
  EXPECT_EQ(database.measurements[1].key.dimensions,
            (std::map<std::string, std::string>{{"m", "1"}, {"n", "2"}}));
  EXPECT_EQ(database.measurements[1].samples, 2U);
}

TEST(Calibration, KeysOrderByKernelThenDimensionPairs) {
  // The samples are added in an order unlike the expected one, so the result can't come from
  // insertion order.
  const auto report = ProfileBuilder()
                          .tile(0)
                          .sample(mox_test::compute_step("b", 0, {}), 0, 1)
                          .sample(mox_test::compute_step("a", 0, {{"y", "1"}}), 0, 1)
                          .sample(mox_test::compute_step("a", 0, {{"x", "2"}}), 0, 1)
                          .sample(mox_test::compute_step("a", 0, {{"x", "10"}}), 0, 1)
                          .sample(mox_test::compute_step("a", 0, {}), 0, 1)
                          .sample(mox_test::compute_step("a", 0, {{"x", "10"}, {"z", ""}}), 0, 1)
                          .build();
  std::vector<std::string> order;
  for (const auto& m : calibrate({report}).measurements) {
    std::string key = m.key.kernel;
    // Writes a key out as the kernel followed by its name=value pairs, in map order, so the whole
    // sequence can be compared at once.
    for (const auto& [name, value] : m.key.dimensions) key += " " + name + "=" + value;
    order.push_back(key);
  }
  // Values compare as text, which puts x=10 before x=2. A key that is the beginning of another
  // comes first, so "a" leads and "a x=10" precedes "a x=10 z=". An empty value still counts as a
  // dimension.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a x=10", "a x=10 z=", "a x=2", "a y=1", "b"}));
}

TEST(Calibration, StatisticsOverAllReportsAndOnlyNamedComputeSteps) {
  // The samples that must be skipped all last 1000 cycles. If one were counted under any key, the
  // single-measurement check or the maximum would show it.
  auto exchange = mox_test::step_of_kind(ProfileStepKind::Exchange);
  auto unnamed = mox_test::compute_step("");
  const auto a = ProfileBuilder(5)
                     .tile(0)
                     .sample(mox_test::compute_step("k"), 0, 7)
                     .sample(exchange, 0, 1000)
                     .sample(unnamed, 0, 1000)
                     .sample(mox_test::step_of_kind(ProfileStepKind::Idle), 0, 1000)
                     .sample(mox_test::step_of_kind(ProfileStepKind::Synchronization), 0, 1000)
                     .tile(1)
                     .sample(mox_test::compute_step("k"), 0, 3)
                     .build();
  // The second report adds 9 and 5 cycles to the 7 and 3 of the first, so the statistics must be
  // taken over both reports together.
  const auto b = ProfileBuilder(5)
                     .tile(0)
                     .sample(mox_test::compute_step("k"), 10, 19)
                     .sample(mox_test::compute_step("k"), 19, 24)
                     .build();
  // The third report is empty. It adds no samples, but its clock of 5 still has to agree with the
  // others.
  const auto database = calibrate({a, b, ProfileBuilder(5).build()});
  EXPECT_EQ(database.schema_version, 1U);
  EXPECT_EQ(database.target, "mox21");
  EXPECT_EQ(database.build_id, "build-1");
  EXPECT_EQ(database.clock_hz, 5U);
  ASSERT_EQ(database.measurements.size(), 1U);
  // Sorted, the values are 3, 5, 7, 9. The percentile index is rounded down: 3 * 50 / 100 gives
  // index 1, so the median is 5, and 3 * 95 / 100 gives index 2, so p95 is 7 and not the maximum.
  const auto& m = database.measurements[0];  // values [7, 3, 9, 5]
  EXPECT_EQ(m.samples, 4U);
  EXPECT_EQ(m.minimum_cycles, 3U);
  EXPECT_EQ(m.median_cycles, 5U);
  EXPECT_EQ(m.p95_cycles, 7U);
  EXPECT_EQ(m.maximum_cycles, 9U);
}

TEST(Calibration, ReportsWithoutComputeSamplesGiveNoMeasurements) {
  // A clock of 0 and a lack of usable samples are both accepted. The result is an empty database
  // and not an error.
  const auto database =
      calibrate({ProfileBuilder(0)
                     .tile(0)
                     .sample(mox_test::step_of_kind(ProfileStepKind::Exchange), 0, 5)
                     .build()});
  EXPECT_EQ(database.clock_hz, 0U);
  EXPECT_TRUE(database.measurements.empty());
}

TEST(Calibration, FailsWithoutReportsOrWithDifferentClocks) {
  // In the second case only the third report has another clock, so comparing just the first two
  // wouldn't notice it.
  const std::vector<std::pair<std::vector<mox_package::ProfileReport>, std::string>> cases = {
      {{}, "at least one profile is required"},
      {{ProfileBuilder(1).build(), ProfileBuilder(1).build(), ProfileBuilder(2).build()},
       "profile clock frequencies differ"}};
  for (const auto& [reports, message] : cases) {
    try {
      calibrate(reports);
      // Without this line a call that throws nothing would let the test pass.
      ADD_FAILURE() << "calibration succeeded";
    } catch (const CalibrationError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

// Steps are keyed by the bytes they lie in where the writer laid them out, and by
// their texts elsewhere: the database must not depend on which.
TEST(Calibration, IsTheSameWhereverTheStepsLie) {
  // Every tile repeats the same kernels, with m cycling through 64, 128 and 256. The reason text
  // differs between tiles and the invocations alternate between 1 and 2, yet neither may split a
  // key, so "mm" ends up with three keys.
  ProfileBuilder builder(1000);
  for (std::uint32_t tile = 0; tile < 4; ++tile) {
    builder.tile(tile);
    for (std::uint32_t i = 0; i < 12; ++i) {
      builder.sample(mox_test::compute_step("mm", i,
                                            {{"m", std::to_string(64 << (i % 3))},
                                             {"reason", "tile " + std::to_string(tile)},
                                             {"invocations", std::to_string(1 + i % 2)}}),
                     100 * i, 100 * i + 10 + tile + i);
      // Kernels equal up to a NUL byte, and so laid out in equal words.
      builder.sample(mox_test::compute_step(i % 2 ? std::string("ab\0", 3) : "ab"), 100 * i + 50,
                     100 * i + 60 + i);
    }
  }
  // The same report is calibrated in three forms: read from the written bytes, read from those
  // bytes in small segments, and straight from the builder. All three must give identical JSON.
  const std::string bytes = mox_test::written_bytes(builder.build());
  const auto database = calibrate({mox_test::read_profile_bytes(bytes)});
  EXPECT_EQ(json_of(calibrate({mox_test::read_profile_bytes(mox_test::in_small_segments(bytes))})),
            json_of(database));
  EXPECT_EQ(json_of(calibrate({builder.build()})), json_of(database));
  std::vector<std::string> kernels;
  for (const auto& measurement : database.measurements) kernels.push_back(measurement.key.kernel);
  // The explicit length of 3 keeps the NUL byte, which a plain C string would lose. The two
  // kernels must stay apart, with the shorter one first.
  EXPECT_EQ(kernels, (std::vector<std::string>{"ab", std::string("ab\0", 3), "mm", "mm", "mm"}));
}

TEST(CalibrationJson, KeysInOrder) {
  const auto report = ProfileBuilder(1500000000)
                          .tile(0)
                          .sample(mox_test::compute_step("mm", 0, {{"m", "64"}}), 0, 10)
                          .sample(mox_test::compute_step("relu"), 0, 4)
                          .build();
  // The text is compared exactly, so key order, indentation and the missing final newline are all
  // part of the format. Empty dimensions are written as {}. With one sample per key the four cycle
  // statistics are equal.
  EXPECT_EQ(json_of(calibrate({report})), R"({
  "schemaVersion": 1,
  "target": "mox21",
  "buildId": "build-1",
  "clockHz": 1500000000,
  "measurements": [
    {
      "key": {
        "kernel": "mm",
        "dimensions": {
          "m": "64"
        }
      },
      "samples": 1,
      "minimumCycles": 10,
      "medianCycles": 10,
      "p95Cycles": 10,
      "maximumCycles": 10
    },
    {
      "key": {
        "kernel": "relu",
        "dimensions": {}
      },
      "samples": 1,
      "minimumCycles": 4,
      "medianCycles": 4,
      "p95Cycles": 4,
      "maximumCycles": 4
    }
  ]
})");
}

}  // namespace
