// Application::profile_report and binding_size: locating the cycle profile binding
// in device output and pairing counters with each tile's plan.
#include <gtest/gtest.h>

#include <limits>
#include <mox_package/application.hpp>
#include <mox_package/package_error.hpp>
#include <mox_package/profile_extraction.hpp>
#include <mox_package/profile_report.hpp>

#include "package_builder.hpp"
#include "profile_builder.hpp"

namespace {

using mox_package::Application;
using mox_package::Binding;
using mox_package::PackageError;
using mox_package::ProfileStep;
using mox_package::RegionSlice;
using mox_package::TileProfilePlan;

// With an offset this close to the limit, even a few more bytes wrap past 64 bits, which the
// overflow cases rely on.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

RegionSlice slice(std::uint32_t tile, std::uint64_t file_offset, std::uint64_t size) {
  return RegionSlice{tile, 0x80000, file_offset, size};
}

// Each step gets its own kernel name, number and metadata value, so a sample paired with the wrong
// step of a plan compares unequal. Zero steps give a plan that names the tile with an empty step
// list.
TileProfilePlan plan(std::uint32_t tile, std::size_t steps) {
  std::vector<ProfileStep> list;
  for (std::size_t i = 0; i < steps; ++i) {
    ProfileStep step =
        mox_test::compute_step("kernel" + std::to_string(i), 10 + i, {{"i", std::to_string(i)}});
    step.local_index = static_cast<std::uint32_t>(i);
    list.push_back(step);
  }
  return TileProfilePlan{tile, list};
}

// Little-endian u32 values at `offset` of an output of `size` bytes (0xEE elsewhere).
std::vector<std::uint8_t> output_with(std::size_t size, std::size_t offset,
                                      const std::vector<std::uint32_t>& values) {
  // The filler makes a read from the wrong place show up as 0xEEEEEEEE instead of a believable
  // zero.
  std::vector<std::uint8_t> bytes(size, 0xEE);
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (int b = 0; b < 4; ++b) {
      // Low byte first: 400 is 0x190 and is stored as 90 01 00 00. The caller must keep offset + 4
      // * values.size() within size.
      bytes[offset + 4 * i + b] = static_cast<std::uint8_t>(values[i] >> (8 * b));
    }
  }
  return bytes;
}

struct Cycles {
  std::uint32_t start;
  std::uint32_t end;
  bool operator==(const Cycles&) const = default;
};

// Reduces samples to plain number pairs, so a whole tile is compared in one expectation; steps are
// left out and need their own check.
std::vector<Cycles> cycles_of(const mox_package::TileProfile& tile) {
  std::vector<Cycles> result;
  for (const auto sample : tile.samples)
    result.push_back({sample.start_cycle(), sample.end_cycle()});
  return result;
}

TEST(BindingSize, IsTheLargestSliceEndSaturating) {
  // An empty slice still counts its offset, so offset 100 with size 0 gives 100, and the order of
  // the slices makes no difference. In the saturating case kMax - 1 + 5 would wrap to 3; the
  // result expected is kMax.
  const std::vector<std::pair<std::vector<RegionSlice>, std::uint64_t>> cases = {
      {{}, 0},
      {{slice(0, 0, 16)}, 16},
      {{slice(0, 0, 8), slice(1, 32, 8)}, 40},
      {{slice(1, 32, 8), slice(0, 0, 8)}, 40},
      {{slice(0, kMax - 1, 5)}, kMax},
      {{slice(0, 100, 0)}, 100},
  };
  for (const auto& [slices, size] : cases) {
    EXPECT_EQ(mox_package::binding_size(mox_test::binding("b", slices)), size);
  }
}

TEST(ProfileExtraction, PairsCountersWithPlannedSteps) {
  Application app;
  app.outputs = {mox_test::binding("profile.cycles", {slice(7, 0, 16)})};
  app.profile_tiles = {plan(7, 3)};
  // Three steps need four counters, 4 * (3 + 1) = 16 bytes: each inner counter ends one step and
  // starts the next, so 150 and 170 both appear twice below.
  const auto output = output_with(16, 0, {100, 150, 170, 400});
  const auto report = app.profile_report(output, 1234);
  EXPECT_EQ(report.clock_hz(), 1234U);
  ASSERT_EQ(report.tiles().size(), 1U);
  EXPECT_EQ(report.tiles()[0].physical_tile, 7U);
  EXPECT_EQ(cycles_of(report.tiles()[0]),
            (std::vector<Cycles>{{100, 150}, {150, 170}, {170, 400}}));
  // The cycles alone would not show a shifted plan, so each sample's step is compared as well.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(report.tiles()[0].samples[i].step(), app.profile_tiles[0].steps[i]);
  }
}

TEST(ProfileExtraction, ProfileBindingStartsAfterEarlierOutputs) {
  // A occupies 16 bytes, so the profile slice at file offset 8 starts at byte 24.
  Application app;
  app.outputs = {mox_test::binding("A", {slice(0, 0, 16)}),
                 mox_test::binding("profile.cycles", {slice(0, 8, 8)})};
  app.profile_tiles = {plan(0, 1)};
  // The counters 5 and 9 fill bytes 24 to 31, the last eight of the output; reading at the slice's
  // own offset 8 would find only filler.
  const auto report = app.profile_report(output_with(32, 24, {5, 9}), 1);
  EXPECT_EQ(cycles_of(report.tiles()[0]), (std::vector<Cycles>{{5, 9}}));
}

TEST(ProfileExtraction, EarlierBindingsCountByTheirLargestSliceEnd) {
  // [0,8) and [32,40) in either order count 40; a binding without slices counts 0.
  for (const auto& slices : {std::vector{slice(0, 0, 8), slice(1, 32, 8)},
                             std::vector{slice(1, 32, 8), slice(0, 0, 8)}}) {
    Application app;
    app.outputs = {mox_test::binding("A", slices), mox_test::binding("empty"),
                   mox_test::binding("profile.cycles", {slice(0, 0, 8)})};
    app.profile_tiles = {plan(0, 1)};
    // The slice sizes of A add up to 16, and in the second order its last slice ends at 8; only
    // the largest end gives 40, where the counters lie. 40 + 8 uses the output up exactly.
    const auto report = app.profile_report(output_with(48, 40, {1, 2}), 1);
    EXPECT_EQ(cycles_of(report.tiles()[0]), (std::vector<Cycles>{{1, 2}}));
  }
}

TEST(ProfileExtraction, TilesFollowThePlanOrderAndTheLastSliceForATileCounts) {
  Application app;
  // Tile 1 has slices at 0 and 16, and the later one gives its 30 and 31. Tile 9 has a slice but
  // no plan, so it is absent from the report.
  app.outputs = {mox_test::binding(
      "profile.cycles", {slice(1, 0, 8), slice(2, 8, 8), slice(1, 16, 8), slice(9, 24, 8)})};
  app.profile_tiles = {plan(2, 1), plan(1, 1), plan(4, 0)};
  app.outputs[0].slices.push_back(slice(4, 32, 4));
  // Nine counters fill the 36 bytes; the final 7 is the single counter of tile 4, which yields no
  // sample without a step.
  const auto report = app.profile_report(output_with(36, 0, {10, 11, 20, 21, 30, 31, 0, 0, 7}), 1);
  ASSERT_EQ(report.tiles().size(), 3U);
  EXPECT_EQ(report.tiles()[0].physical_tile, 2U);
  EXPECT_EQ(cycles_of(report.tiles()[0]), (std::vector<Cycles>{{20, 21}}));
  EXPECT_EQ(report.tiles()[1].physical_tile, 1U);
  EXPECT_EQ(cycles_of(report.tiles()[1]), (std::vector<Cycles>{{30, 31}}));
  EXPECT_EQ(report.tiles()[2].physical_tile, 4U);  // no steps: a 4-byte slice, no samples
  EXPECT_TRUE(report.tiles()[2].samples.empty());
}

TEST(ProfileExtraction, OnlyTheFirstProfileBindingCountsAndLaterBindingsAreIgnored) {
  Application app;
  // Reading the second binding would give 3 and 4. The end of the huge slice passes 64 bits, so
  // counting its size into a total would overflow.
  app.outputs = {mox_test::binding("profile.cycles", {slice(0, 0, 8)}),
                 mox_test::binding("profile.cycles", {slice(0, 8, 8)}),
                 mox_test::binding("huge", {slice(0, kMax, kMax)})};
  app.profile_tiles = {plan(0, 1)};
  const auto report = app.profile_report(output_with(16, 0, {1, 2, 3, 4}), 1);
  EXPECT_EQ(cycles_of(report.tiles()[0]), (std::vector<Cycles>{{1, 2}}));
}

// Steps read from a package go into the report as they lie there; the report is
// byte for byte the one made by writing each step field by field, whether the plan
// lies as the writer laid it out or one of its steps was rewritten elsewhere.
TEST(ProfileExtraction, StepsCopiedFromAPackageWriteTheWritersBytes) {
  Application app = mox_test::minimal_application();
  // The steps cover the sparse shapes: one with its fields at their defaults, an exchange with two
  // default activities, and metadata with an empty name or an empty value.
  std::vector<ProfileStep> steps = {ProfileStep{}, mox_test::exchange_step(3, 90, {{}, {}}),
                                    mox_test::compute_step("k", 2, {{"a", ""}, {"", "b"}})};
  for (std::uint32_t i = 0; i < steps.size(); ++i) steps[i].local_index = i;
  app.outputs = {mox_test::binding("profile.cycles", {slice(0, 0, 16)})};
  app.profile_tiles = {TileProfilePlan{0, steps}};
  mox_test::ProfileBuilder expected(7);
  expected.tile(0);
  // Sample i runs from i + 1 to i + 2, which is what the counters 1, 2, 3, 4 give for three steps.
  // The builder's clock 7 must match the one passed to profile_report below, or the bytes differ.
  for (std::uint32_t i = 0; i < steps.size(); ++i) expected.sample(steps[i], i + 1, i + 2);
  const std::string expected_bytes = mox_test::written_bytes(expected.build());

  mox_test::PackageMessage moved(app);
  // Setting a text again puts it at the end of the message, away from its step.
  moved.root().getProfileTiles()[0].getSteps()[1].setKernel(steps[1].kernel);
  for (const std::string& bytes : {mox_test::encode_package(app), moved.bytes()}) {
    const auto read = Application::read(mox_base::SharedBytes::copy_of(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    const auto report = read.profile_report(output_with(16, 0, {1, 2, 3, 4}), 7);
    EXPECT_EQ(mox_test::written_bytes(report), expected_bytes);
  }
}

// The inputs serve the case where a binding of the right name sits among them, which does not
// count. The message leaves out the prefix the test adds. The name becomes part of the test's
// name, so it must be unique and hold only letters, digits and underscores.
struct FailureCase {
  std::string name;
  std::vector<Binding> outputs;
  std::vector<Binding> inputs;
  std::vector<TileProfilePlan> plans;
  std::size_t output_size;
  std::string message;
};

class ProfileExtractionFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ProfileExtractionFailure, IsInvalidWithItsMessage) {
  const auto& c = GetParam();
  Application app;
  app.outputs = c.outputs;
  app.inputs = c.inputs;
  app.profile_tiles = c.plans;
  const std::vector<std::uint8_t> output(c.output_size, 0);
  try {
    app.profile_report(output, 1);
    FAIL() << "extraction succeeded";
  } catch (const PackageError& error) {
    EXPECT_EQ(error.kind(), PackageError::Kind::Invalid);
    EXPECT_EQ(std::string(error.what()), "invalid package: " + c.message);
  }
}

// Each plan needs 4 * (steps + 1) bytes in its slice: 3 steps need 16, and no steps still need 4.
// In size_overflow_before_profile the first binding counts kMax, and 8 more overflow the sum. In
// slice_end_overflows the slice's own end, kMax - 4 + 8, wraps to 3. In base_plus_offset_overflows
// that end is exactly kMax and fits, but the 16 bytes before the binding push its start past 64
// bits. output_one_byte_short needs 16 bytes and gets 15.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileExtractionFailure,
    testing::Values(FailureCase{"no_binding",
                                {mox_test::binding("other", {slice(0, 0, 8)})},
                                {mox_test::binding("profile.cycles", {slice(0, 0, 8)})},
                                {plan(0, 1)},
                                64,
                                "application has no cycle profile binding"},
                    FailureCase{"size_overflow_before_profile",
                                {mox_test::binding("a", {slice(0, kMax - 8, 8)}),
                                 mox_test::binding("b", {slice(0, 0, 8)}),
                                 mox_test::binding("profile.cycles", {slice(0, 0, 8)})},
                                {},
                                {plan(0, 1)},
                                64,
                                "output binding size overflow"},
                    FailureCase{"missing_slice",
                                {mox_test::binding("profile.cycles", {slice(0, 0, 8)})},
                                {},
                                {plan(0, 1), plan(5, 1)},
                                64,
                                "cycle profile has no slice for tile 5"},
                    FailureCase{"short_slice",
                                {mox_test::binding("profile.cycles", {slice(3, 0, 12)})},
                                {},
                                {plan(3, 3)},
                                64,
                                "cycle profile slice for tile 3 has size 12, expected 16"},
                    FailureCase{"no_steps_needs_four_bytes",
                                {mox_test::binding("profile.cycles", {slice(3, 0, 0)})},
                                {},
                                {plan(3, 0)},
                                64,
                                "cycle profile slice for tile 3 has size 0, expected 4"},
                    FailureCase{
                        "output_one_byte_short",
                        {mox_test::binding("profile.cycles", {slice(0, 0, 8), slice(1, 8, 8)})},
                        {},
                        {plan(0, 1), plan(1, 1)},
                        15,
                        "profile binding exceeds runtime output"},
                    FailureCase{"slice_end_overflows",
                                {mox_test::binding("profile.cycles", {slice(0, kMax - 4, 8)})},
                                {},
                                {plan(0, 1)},
                                64,
                                "profile output range overflow"},
                    FailureCase{"base_plus_offset_overflows",
                                {mox_test::binding("a", {slice(0, 0, 16)}),
                                 mox_test::binding("profile.cycles", {slice(0, kMax - 8, 8)})},
                                {},
                                {plan(0, 1)},
                                64,
                                "profile output range overflow"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
