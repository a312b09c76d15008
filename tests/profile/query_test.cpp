// The profile query: cropping, filters, grouping, aggregation, ordering, sample
// listing, the JSON form, and the same reports from the query spread over threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mox_profile/query.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "profile_builder.hpp"

namespace {

using mox_package::ProfileReport;
using mox_package::ProfileStepKind;
using mox_profile::GroupBy;
using mox_profile::Query;
using mox_profile::SortBy;
using mox_test::ProfileBuilder;

// Used both for the exact JSON form and for comparing whole reports, where one text comparison
// stands in for a check of each written field.
std::string json_text(const mox_profile::QueryReport& report) {
  std::string text;
  mox_base::JsonWriter out(text);
  mox_profile::write_json(report, out);
  return text;
}

// Shared by the tests below and const. A test that needs another epoch or more metadata changes a
// copy, so the phase, metadata and operation given here can be counted on in the expected values.
const auto kMatmul = mox_test::compute_step("matmul", 1, {{"m", "64"}, {"tag", ""}}, "layer0/mm");
// Differs from kMatmul in kernel, phase and operation and has no metadata, so a filter on any of
// these can tell the two apart.
const auto kSoftmax = mox_test::compute_step("softmax", 2, {}, "layer0/softmax");

// Keeps the order of the report, so that tests can check the sorting as well as the set of groups.
std::vector<std::string> names(const mox_profile::QueryReport& report) {
  std::vector<std::string> result;
  for (const auto& group : report.groups) result.push_back(group.name);
  return result;
}

// The reference points into `report`. Using it on a temporary report works within one full
// expression, but a reference kept from such a call would dangle.
const mox_profile::GroupSummary& group_named(const mox_profile::QueryReport& report,
                                             const std::string& name) {
  for (const auto& group : report.groups) {
    if (group.name == name) return group;
  }
  // A missing group ends the test with its name in the message; there is no group that could be
  // returned in its place.
  throw std::runtime_error("no group " + name);
}

TEST(Query, EmptyReportGivesZerosAndEmptyLists) {
  // The tile counts although it has no samples, which leaves the span, the matches and both lists
  // empty.
  const auto result = mox_profile::query(ProfileBuilder(1000).tile(3).build(), Query{});
  EXPECT_EQ(result.clock_hz, 1000U);
  EXPECT_EQ(result.tile_count, 1U);
  EXPECT_EQ(result.sample_count, 0U);
  EXPECT_EQ(result.matched_sample_count, 0U);
  EXPECT_EQ(result.profile_span_cycles, 0U);
  EXPECT_EQ(result.profile_span_ms, 0.0);
  EXPECT_TRUE(result.groups.empty());
  EXPECT_TRUE(result.samples.empty());
}

TEST(Query, ZeroClockMakesEveryMillisecondFieldZero) {
  const auto result =
      mox_profile::query(ProfileBuilder(0).tile(0).sample(kMatmul, 0, 1000).build(), Query{});
  EXPECT_EQ(result.profile_span_cycles, 1000U);
  EXPECT_EQ(result.profile_span_ms, 0.0);
  ASSERT_EQ(result.groups.size(), 1U);
  EXPECT_EQ(result.groups[0].phase_ms, 0.0);
}

TEST(Query, CropsTheInitialEntrySpanAcrossACounterWrap) {
  // Tile 1 starts at 2^32 − 16, tile 2 at 16 (32 cycles later): cropping shifts
  // every offset down by 32.
  const auto report = ProfileBuilder(1000)
                          .tile(1)
                          .sample(kMatmul, 0xFFFFFFF0, 84)
                          .tile(2)
                          .sample(kSoftmax, 16, 66)
                          .build();
  Query query;
  query.sample_limit = 10;
  const auto cropped = mox_profile::query(report, query);
  // From its start to the wrap tile 1 has 16 cycles, and 84 more after it, so it covers [0, 100)
  // from the origin and [0, 68) after the crop of 32. Tile 2 covers [32, 82), which becomes [0,
  // 50).
  EXPECT_EQ(cropped.profile_span_cycles, 68U);
  ASSERT_EQ(cropped.samples.size(), 2U);
  EXPECT_EQ(cropped.samples[0].physical_tile, 1U);
  EXPECT_EQ(cropped.samples[0].offset, 0U);
  EXPECT_EQ(cropped.samples[0].duration, 68U);
  EXPECT_EQ(cropped.samples[1].offset, 0U);
  EXPECT_EQ(cropped.samples[1].duration, 50U);

  // A shared clock turns the cropping off: the starts are taken as comparable between tiles, and
  // tile 2 keeps its offset of 32.
  query.shared_clock = true;
  const auto shared = mox_profile::query(report, query);
  EXPECT_EQ(shared.profile_span_cycles, 100U);
  EXPECT_EQ(shared.samples[0].offset, 0U);
  EXPECT_EQ(shared.samples[0].duration, 100U);
  EXPECT_EQ(shared.samples[1].offset, 32U);
}

TEST(Query, SamplesEndingBeforeTheCropVanishUnlessTheClockIsShared) {
  const auto report = ProfileBuilder()
                          .tile(0)
                          .sample(kMatmul, 0, 10)  // ends before tile 1 starts
                          .sample(kMatmul, 10, 40)
                          .tile(1)
                          .sample(kSoftmax, 20, 30)
                          .build();
  // Tile 1 enters last, at 20, so the crop is 20. The first sample ends at 10 and is gone, [10,
  // 40) becomes [0, 20), and the softmax sample becomes [0, 10).
  const auto cropped = mox_profile::query(report, Query{});
  // Counts the samples in the report, before cropping and filters; the matched count below is what
  // is left after them.
  EXPECT_EQ(cropped.sample_count, 3U);
  EXPECT_EQ(cropped.matched_sample_count, 2U);
  EXPECT_EQ(group_named(cropped, "matmul").sample_count, 1U);
  EXPECT_EQ(group_named(cropped, "matmul").work_cycles, 20U);

  Query query;
  query.shared_clock = true;
  const auto shared = mox_profile::query(report, query);
  EXPECT_EQ(shared.matched_sample_count, 3U);
  // Without the crop both matmul samples count in full: 10 + 30 = 40.
  EXPECT_EQ(group_named(shared, "matmul").work_cycles, 40U);
}

TEST(Query, ZeroLengthSamplesNeverMatch) {
  const auto result = mox_profile::query(
      ProfileBuilder().tile(0).sample(kMatmul, 5, 5).sample(kMatmul, 5, 9).build(), Query{});
  EXPECT_EQ(result.matched_sample_count, 1U);
}

TEST(Query, AtOffsetMatchesFromTheCroppedStartUpToButExcludingTheEnd) {
  const auto report =
      ProfileBuilder().tile(0).sample(kMatmul, 100, 110).sample(kSoftmax, 110, 130).build();
  // Offsets are relative to the first start, 100, so the samples cover [0, 10) and [10, 30).
  // Offset 10 belongs to the second sample alone, and 30 lies past the end of both and matches
  // nothing.
  const std::vector<std::pair<std::uint64_t, std::vector<std::string>>> cases = {
      {0, {"matmul"}}, {9, {"matmul"}}, {10, {"softmax"}}, {29, {"softmax"}}, {30, {}}};
  for (const auto& [offset, expected] : cases) {
    Query query;
    query.at_offset = offset;
    const auto result = mox_profile::query(report, query);
    EXPECT_EQ(names(result), expected) << offset;
    // The offset is handed back in the report even when no sample covers it.
    EXPECT_EQ(result.at_offset, offset);
  }
}

TEST(Query, FiltersEachExcludeWhatTheyDoNotName) {
  // The one sample that isn't compute, in a phase of its own, so that the kind and phase filters
  // have something to separate.
  auto sync = mox_test::step_of_kind(ProfileStepKind::Synchronization);
  sync.kernel = "";
  sync.phase = 3;
  const auto report = ProfileBuilder()
                          .tile(0)
                          .sample(kMatmul, 0, 10)
                          .sample(kSoftmax, 10, 20)
                          .tile(5)
                          .sample(kMatmul, 0, 10)
                          .sample(sync, 10, 20)
                          .build();
  struct Case {
    std::string name;
    Query query;
    std::size_t matched;
  };
  std::vector<Case> cases;
  const auto add = [&](std::string name, std::size_t matched, auto edit) {
    Query query;
    // The counts then depend on the filters alone and not on a crop. Both tiles start at 0, so
    // cropping would remove nothing here either.
    query.shared_clock = true;
    // Each edit is a lambda with its own type, which is why `add` takes it as `auto`. The query is
    // filled in place and then copied into the case.
    edit(query);
    cases.push_back({std::move(name), query, matched});
  };
  add("none", 4, [](Query&) {});
  add("kind compute", 3, [](Query& q) { q.kind = mox_profile::StepKind::Compute; });
  add("kind synchronization", 1, [](Query& q) { q.kind = mox_profile::StepKind::Synchronization; });
  add("kernel exact", 2, [](Query& q) { q.kernel = "matmul"; });
  // The kernel filter compares the whole name, in contrast to the operation filter, which looks
  // for a part of it.
  add("kernel prefix is not enough", 0, [](Query& q) { q.kernel = "mat"; });
  add("operation contains", 3, [](Query& q) { q.operation_contains = "layer0/"; });
  add("operation contains nothing else", 1, [](Query& q) { q.operation_contains = "softmax"; });
  // Tile 77 isn't in the report. Naming it is no error and adds no match, so the two samples of
  // tile 5 remain.
  add("tiles", 2, [](Query& q) { q.tiles = {5, 77}; });
  // Phase 1 has the two matmul samples and phase 3 the synchronization one. The softmax sample in
  // phase 2 is left out.
  add("phases", 3, [](Query& q) { q.phases = {1, 3}; });
  // std::nullopt as the value asks for the name alone and accepts whatever value it has.
  add("metadata name", 2, [](Query& q) { q.metadata = {{"m", std::nullopt}}; });
  add("metadata name with empty value", 2, [](Query& q) { q.metadata = {{"tag", std::nullopt}}; });
  add("metadata value", 2, [](Query& q) { q.metadata = {{"m", "64"}}; });
  add("metadata wrong value", 0, [](Query& q) { q.metadata = {{"m", "65"}}; });
  // The filters are joined by "and": the first matches both matmul samples, but no step has the
  // second name.
  add("all metadata filters must match", 0, [](Query& q) {
    q.metadata = {{"m", "64"}, {"absent", std::nullopt}};
  });
  // Different kinds of filter are joined the same way: two samples have the kernel and two are on
  // tile 0, but one has both.
  add("combined", 1, [](Query& q) {
    q.kernel = "matmul";
    q.tiles = {0};
  });
  for (const auto& c : cases) {
    EXPECT_EQ(mox_profile::query(report, c.query).matched_sample_count, c.matched) << c.name;
  }
}

TEST(Query, GroupKeysAndDimensionsByGrouping) {
  // Comes out as phase 4 and epoch 1 in the expected keys below. It has no metadata, so grouping
  // by "m" puts it under "(missing)".
  auto exchange = mox_test::exchange_step(4, 0, {}, 1);
  const auto report =
      ProfileBuilder().tile(7).sample(kMatmul, 0, 10).sample(exchange, 10, 20).build();
  using Dimensions = std::map<std::string, std::string>;
  // Each entry holds a grouping, its metadata key and the expected groups with their dimensions.
  // Kind, kernel and operation give no dimensions; the name says it all there.
  const std::vector<std::tuple<GroupBy, std::optional<std::string>,
                               std::vector<std::pair<std::string, Dimensions>>>>
      cases = {
          {GroupBy::Kind, {}, {{"compute", {}}, {"exchange", {}}}},
          {GroupBy::Kernel, {}, {{"matmul", {}}, {"(no kernel)", {}}}},
          {GroupBy::Operation, {}, {{"layer0/mm", {}}, {"exchange", {}}}},
          {GroupBy::Phase,
           {},
           {{"phase 1/0", {{"phase", "1"}, {"epoch", "0"}}},
            {"phase 4/1", {{"phase", "4"}, {"epoch", "1"}}}}},
          {GroupBy::Tile, {}, {{"tile 7", {{"physicalTile", "7"}}}}},
          {GroupBy::Metadata,
           "m",
           {{"64", {{"metadataKey", "m"}, {"metadataValue", "64"}}},
            {"(missing)", {{"metadataKey", "m"}, {"metadataValue", "(missing)"}}}}},
          // Without a key, the name is the empty string: the entry with an empty name.
          {GroupBy::Metadata,
           {},
           {{"(missing)", {{"metadataKey", ""}, {"metadataValue", "(missing)"}}}}},
      };
  for (const auto& [group_by, key, expected] : cases) {
    Query query;
    query.group_by = group_by;
    query.metadata_key = key;
    // Both sides are put in order by name, so they can be compared index by index and the table
    // can list its groups in any order. In ASCII "(missing)" comes before "64". No two names in
    // one entry are equal, so the dimensions don't affect the sort.
    query.sort_by = SortBy::Name;
    const auto result = mox_profile::query(report, query);
    auto sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    // Ends the test on a different size, because the loop indexes both lists up to the expected
    // one.
    ASSERT_EQ(result.groups.size(), sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      EXPECT_EQ(result.groups[i].name, sorted[i].first);
      EXPECT_EQ(result.groups[i].dimensions, sorted[i].second);
    }
  }
  auto unnamed = kMatmul;
  unnamed.metadata.push_back({"", "blank"});
  Query query;
  query.group_by = GroupBy::Metadata;
  EXPECT_EQ(
      names(mox_profile::query(ProfileBuilder().tile(0).sample(unnamed, 0, 5).build(), query)),
      std::vector<std::string>{"blank"});
}

TEST(Query, OverlappingSamplesOnTwoTilesShareTheirTimeline) {
  const auto report = ProfileBuilder(1000)
                          .tile(0)
                          .sample(kMatmul, 0, 10)
                          .tile(1)
                          .sample(kMatmul, 0, 5)  // keeps the origin and crop at 0
                          .sample(kMatmul, 5, 20)
                          .build();
  const auto result = mox_profile::query(report, Query{});
  const auto& group = group_named(result, "matmul");
  // The three samples cover [0, 10), [0, 5) and [5, 20). Their union is 20 cycles, while the work
  // adds them up to 10 + 5 + 15 = 30.
  EXPECT_EQ(group.phase_cycles, 20U);
  EXPECT_EQ(group.work_cycles, 30U);
  // Work divided by the covered time: 30 / 20 = 1.5 tiles busy on average.
  EXPECT_DOUBLE_EQ(group.average_active_tiles, 1.5);
  EXPECT_DOUBLE_EQ(group.mean_cycles, 10.0);
  // At 1000 cycles per second one cycle lasts one millisecond, so 20 cycles are 20 ms.
  EXPECT_DOUBLE_EQ(group.phase_ms, 20.0);
  EXPECT_EQ(group.tile_count, 2U);
  EXPECT_EQ(group.phase_count, 1U);
  EXPECT_EQ(group.first_offset, 0U);
  EXPECT_EQ(group.last_offset, 20U);

  // A sample of no length never matches, but it still marks when its tile starts. Tile 1 thus
  // enters at 0 and nothing is cropped; if its first start were taken as 5, the covered time would
  // shrink to 15.
  const auto two = mox_profile::query(ProfileBuilder()
                                          .tile(0)
                                          .sample(kMatmul, 0, 10)
                                          .tile(1)
                                          .sample(kMatmul, 0, 0)
                                          .sample(kMatmul, 5, 20)
                                          .build(),
                                      Query{});
  EXPECT_EQ(group_named(two, "matmul").phase_cycles, 20U);
  EXPECT_EQ(group_named(two, "matmul").work_cycles, 25U);
  // The matched samples have 10 + 15 = 25 cycles of work over a union of 20, which gives 1.25.
  EXPECT_DOUBLE_EQ(group_named(two, "matmul").average_active_tiles, 1.25);
}

TEST(Query, PercentilesAndCountsOfAGroup) {
  // Differs from kMatmul in the epoch alone, so a phase count of 2 shows that phase and epoch
  // together are what is counted.
  auto epoch1 = kMatmul;
  epoch1.epoch = 1;
  const auto report = ProfileBuilder()
                          .tile(0)
                          .sample(kMatmul, 0, 40)
                          .sample(kMatmul, 40, 50)
                          .sample(epoch1, 50, 80)
                          .tile(0)
                          .sample(kMatmul, 0, 20)
                          .build();
  const auto result = mox_profile::query(report, Query{});
  const auto& group = group_named(result, "matmul");
  EXPECT_EQ(group.sample_count, 4U);
  EXPECT_EQ(group.tile_count, 1U);   // the same physical tile twice
  EXPECT_EQ(group.phase_count, 2U);  // (1, 0) and (1, 1)
  // Both indexes fit (4 - 1) * p / 100 rounded down: 1.5 becomes 1 and 2.85 becomes 2. With so few
  // samples p95 therefore lies below the maximum.
  EXPECT_EQ(group.p50_cycles, 20U);  // [10, 20, 30, 40] index 1
  EXPECT_EQ(group.p95_cycles, 30U);  // index 2
  EXPECT_EQ(group.maximum_cycles, 40U);
  EXPECT_DOUBLE_EQ(group.mean_cycles, 25.0);
}

TEST(Query, KeepsEachGroupsClippedDurationsSortedOnlyWhenAsked) {
  // Tile 1 starts at 5, so the first sample of tile 0 is cropped to [5, 40).
  const auto report = ProfileBuilder()
                          .tile(0)
                          .sample(kMatmul, 0, 40)
                          .sample(kSoftmax, 40, 47)
                          .sample(kMatmul, 47, 57)
                          .tile(1)
                          .sample(kMatmul, 5, 25)
                          .build();
  Query query;
  // Without keep_durations the list stays empty, although the counts and percentiles of the group
  // are still filled in.
  EXPECT_TRUE(group_named(mox_profile::query(report, query), "matmul").durations.empty());
  query.keep_durations = true;
  const auto result = mox_profile::query(report, query);
  // The matmul samples last 35 after the crop, 10 and 20, in report order; the kept list is in
  // ascending order and holds the clipped lengths.
  EXPECT_EQ(group_named(result, "matmul").durations, (std::vector<std::uint32_t>{10, 20, 35}));
  EXPECT_EQ(group_named(result, "softmax").durations, (std::vector<std::uint32_t>{7}));
}

TEST(Query, GroupOrderByEverySortKeyWithTiesOnOffsetThenName) {
  // a: one 30-cycle sample at 0; b: two 12-cycle samples at 0 on two tiles;
  // c: one 25-cycle sample at 5; d: like a but named later.
  const auto step = [](const char* kernel) { return mox_test::compute_step(kernel); };
  const auto report = ProfileBuilder()
                          .tile(0)
                          .sample(step("b"), 0, 12)
                          .sample(step("c"), 12, 37)
                          .tile(1)
                          .sample(step("b"), 0, 12)
                          .tile(2)
                          .sample(step("d"), 0, 30)
                          .tile(3)
                          .sample(step("a"), 0, 30)
                          .build();
  // By covered time a and d have 30, c has 25, and the two overlapping samples of b have 12. By
  // work b reaches 24, still under c. By samples b leads with 2, and c comes last because it
  // starts at 12 while a and d start at 0. Tile 2 puts d before a in the report, so their order
  // comes from the name.
  const std::vector<std::pair<SortBy, std::vector<std::string>>> cases = {
      {SortBy::PhaseCycles, {"a", "d", "c", "b"}},   {SortBy::WorkCycles, {"a", "d", "c", "b"}},
      {SortBy::MaximumCycles, {"a", "d", "c", "b"}}, {SortBy::Samples, {"b", "a", "d", "c"}},
      {SortBy::Name, {"a", "b", "c", "d"}},
  };
  for (const auto& [sort_by, expected] : cases) {
    Query query;
    query.sort_by = sort_by;
    EXPECT_EQ(names(mox_profile::query(report, query)), expected);
  }
  Query limited;
  // The limit applies after sorting, so the first two groups of the full order are the ones kept.
  limited.limit = 2;
  EXPECT_EQ(names(mox_profile::query(report, limited)), (std::vector<std::string>{"a", "d"}));
  // A limit of 0 means no groups at all, not "no limit". The totals are still computed over the
  // five matching samples.
  limited.limit = 0;
  const auto none = mox_profile::query(report, limited);
  EXPECT_TRUE(none.groups.empty());
  EXPECT_EQ(none.matched_sample_count, 5U);
}

TEST(Query, ListsTheLongestSamplesByDurationThenTileThenOffset) {
  auto detailed = kMatmul;
  detailed.epoch = 3;
  const auto report = ProfileBuilder()
                          .tile(9)
                          .sample(detailed, 0, 50)
                          .sample(kSoftmax, 50, 60)
                          .sample(kMatmul, 60, 110)
                          .tile(4)
                          .sample(kSoftmax, 0, 50)
                          .sample(kSoftmax, 50, 70)
                          .build();
  Query query;
  // One less than the number of samples, so the shortest, the 10 cycles on tile 9, is dropped.
  query.sample_limit = 4;
  const auto result = mox_profile::query(report, query);
  ASSERT_EQ(result.samples.size(), 4U);
  // Each entry is tile, offset and duration. Three samples last 50 cycles: tile 4 goes before tile
  // 9 although it comes later in the report, and within tile 9 offset 0 goes before 60.
  const std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>> expected = {
      {4, 0, 50}, {9, 0, 50}, {9, 60, 50}, {4, 50, 20}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [tile, offset, duration] = expected[i];
    EXPECT_EQ(result.samples[i].physical_tile, tile) << i;
    EXPECT_EQ(result.samples[i].offset, offset) << i;
    EXPECT_EQ(result.samples[i].duration, duration) << i;
  }
  // The sample made from `detailed`. Epoch 3 tells it apart from the next one, which has the same
  // kernel, operation and duration.
  const auto& first = result.samples[1];
  EXPECT_EQ(first.phase, 1U);
  EXPECT_EQ(first.epoch, 3U);
  EXPECT_EQ(first.kind, "compute");
  EXPECT_EQ(first.operation, "layer0/mm");
  EXPECT_EQ(first.kernel, "matmul");
  ASSERT_EQ(first.metadata.size(), 2U);
  EXPECT_EQ(first.metadata[0].name, "m");
  EXPECT_EQ(first.metadata[1].name, "tag");
  // A query lists no samples unless it asks for them.
  EXPECT_TRUE(mox_profile::query(report, Query{}).samples.empty());
}

// Listed samples are kept as their place in the report and formatted from it: ties
// in duration, tile and offset (a physical tile given twice) keep report order, and
// tiles without samples between them shift no place.
TEST(Query, ListedSamplesAreTheSamplesAtTheirPlaces) {
  // Gives each sample its own operation, which serves as its identity when the listing is checked.
  const auto op = [](const char* name) { return mox_test::compute_step("k", 0, {}, name); };
  const auto report = ProfileBuilder()
                          .tile(5)
                          .tile(7)
                          .sample(op("a"), 0, 10)
                          .sample(op("b"), 10, 30)
                          .tile(5)
                          .tile(7)
                          .sample(op("c"), 0, 10)
                          .sample(op("d"), 10, 40)
                          .tile(2)
                          .sample(op("e"), 5, 15)
                          .tile(1)
                          .build();
  // By duration d has 30 and b 20, then e, a and c tie at 10. Tile 2 puts e first; a and c agree
  // on tile 7 and offset 0 too, so report order decides. A limit of 4 cuts right through that tie
  // and has to keep a.
  for (const auto& [limit, expected] :
       std::vector<std::pair<std::size_t, std::vector<std::string>>>{
           {100, {"d", "b", "e", "a", "c"}}, {4, {"d", "b", "e", "a"}}, {1, {"d"}}}) {
    Query query;
    // Tile 2 starts at 5. With cropping, a and c would be cut to 5 cycles and no longer tie with
    // e.
    query.shared_clock = true;
    query.sample_limit = limit;
    const auto result = mox_profile::query(report, query);
    std::vector<std::string> operations;
    for (std::size_t i = 0; i < result.samples.size(); ++i) {
      operations.push_back(result.samples[i].operation);
    }
    EXPECT_EQ(operations, expected) << "limit " << limit;
  }
}

TEST(QueryJson, KeysInOrderAndDoublesInShortestForm) {
  const auto report = ProfileBuilder(3000)
                          .tile(2)
                          .sample(mox_test::compute_step("k\"q", 1, {{"n", "v"}}, "op"), 0, 2)
                          .build();
  Query query;
  // One listed sample, so that the form of an entry under "samples" is part of the text.
  query.sample_limit = 1;
  // Lies inside the sample, which covers [0, 2), so the sample still matches while the field gets
  // a number.
  query.at_offset = 1;
  // The comparison is exact, down to indentation and key order. Two cycles at 3000 per second are
  // 2 / 3 ms, written with as many digits as it takes to read the same double back. Whole doubles
  // keep their ".0", and the quote in the kernel name comes out escaped.
  EXPECT_EQ(json_text(mox_profile::query(report, query)),
            R"({
  "clockHz": 3000,
  "tileCount": 1,
  "sampleCount": 1,
  "matchedSampleCount": 1,
  "profileSpanCycles": 2,
  "profileSpanMs": 0.6666666666666666,
  "atOffset": 1,
  "groups": [
    {
      "name": "k\"q",
      "dimensions": {},
      "sampleCount": 1,
      "tileCount": 1,
      "phaseCount": 1,
      "phaseCycles": 2,
      "phaseMs": 0.6666666666666666,
      "workCycles": 2,
      "averageActiveTiles": 1.0,
      "meanCycles": 2.0,
      "p50Cycles": 2,
      "p95Cycles": 2,
      "maximumCycles": 2,
      "firstOffset": 0,
      "lastOffset": 2
    }
  ],
  "samples": [
    {
      "physicalTile": 2,
      "offset": 0,
      "duration": 2,
      "phase": 1,
      "epoch": 0,
      "kind": "compute",
      "operation": "op",
      "kernel": "k\"q",
      "metadata": [
        {
          "name": "n",
          "value": "v"
        }
      ]
    }
  ]
})");
  // A query without an offset still writes the key, with null as its value, and a span of zero
  // keeps the form of a double.
  const auto empty = json_text(mox_profile::query(ProfileBuilder().build(), Query{}));
  EXPECT_NE(empty.find("\"atOffset\": null,"), std::string::npos);
  EXPECT_NE(empty.find("\"profileSpanMs\": 0.0,"), std::string::npos);
}

// Reference aggregation written the plain way (every interval kept and sorted, every
// duration sorted), checked against the query on random reports.
TEST(Query, AgreesWithAPlainAggregationOnRandomReports) {
  // The seed is fixed, so a failure comes back on the next run with the same reports.
  std::mt19937 random(20261215);
  std::vector<mox_package::ProfileStep> steps;
  for (int i = 0; i < 12; ++i) {
    auto step = mox_test::compute_step("k" + std::to_string(i % 5), i % 4);
    // Kernels repeat after five steps and kinds after four, so one kernel's group holds several
    // kinds: k0 comes from i = 0, 5 and 10 with kinds 0, 1 and 2.
    step.kind = static_cast<ProfileStepKind>(i % 4);
    steps.push_back(step);
  }
  for (int round = 0; round < 30; ++round) {
    // Lengths and gaps of a few cycles, and up to 2^26 cycles, whose starts span
    // several radix digits and whose lengths several histogram buckets each.
    const std::uint32_t longest = round % 3 == 2 ? 1U << 26 : 300;
    ProfileBuilder builder(1000);
    const int tiles = 1 + static_cast<int>(random() % 6);
    for (int t = 0; t < tiles; ++t) {
      // Four physical tiles for up to six entries, so some are given more than once and their
      // samples have to end up in one group.
      builder.tile(random() % 4);
      // The base is 256 below 2^32, so tiles start from 256 cycles before the wrap to 255 after
      // it, and one report can have starts on both sides.
      std::uint32_t now = 0xFFFFFF00U + static_cast<std::uint32_t>(random() % 512);
      // Can be 0, which leaves an empty tile. At most 39 samples of under 2^26 cycles stay below
      // 2^32 together; with much longer tiles a 32-bit offset would no longer be unique.
      const int count = static_cast<int>(random() % 40);
      for (int s = 0; s < count; ++s) {
        const std::uint32_t length = random() % 8 == 0 ? 0 : random() % longest;
        // One sample in about ten starts earlier than the previous one ended, by up to 99 cycles
        // when `longest` is 300, so that samples on one tile overlap.
        const std::uint32_t start = random() % 10 == 0 ? now - random() % (longest / 3) : now;
        builder.sample(steps[random() % steps.size()], start, start + length);
        now = start + length;
      }
    }
    const ProfileReport report = builder.build();
    for (const GroupBy group_by : {GroupBy::Kernel, GroupBy::Tile, GroupBy::Kind}) {
      Query query;
      query.group_by = group_by;
      // Cropping is on in odd rounds and off in even ones. The long samples come in rounds 2, 5, 8
      // and so on, so they meet both settings.
      query.shared_clock = round % 2 == 0;
      query.sample_limit = 5;
      // On one thread, and split over three whatever the report's size.
      const auto result = mox_profile::query(report, query, mox_profile::QueryOptions{1, 0});
      EXPECT_EQ(json_text(mox_profile::query(report, query, mox_profile::QueryOptions{3, 0})),
                json_text(result));

      // The origin, the crop, the union and the percentiles come from the library's own helpers.
      // What is checked here is the query's clipping, grouping and ordering against a direct use
      // of them.
      const std::uint32_t origin = mox_profile::cycle_origin(report);
      const std::uint64_t crop =
          query.shared_clock ? 0 : mox_profile::initial_sample_entry_span(report, origin);
      std::map<std::string, std::vector<std::uint32_t>> durations;
      std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> intervals;
      // Duration, physical tile and offset, the three keys that the listing is sorted by.
      std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>> listed;
      for (const auto& tile : report.tiles()) {
        for (const auto sample : tile.samples) {
          // The 32-bit subtraction works modulo 2^32, so a start after the wrap still gets its
          // distance from the origin: 0x10 - 0xFFFFFFF0 is 0x20, or 32.
          const std::uint64_t offset = static_cast<std::uint32_t>(sample.start_cycle() - origin);
          // Added in 64 bits, so an end beyond 2^32 doesn't wrap to a value below its offset.
          const std::uint64_t end = offset + mox_profile::duration(sample);
          // Clips at the crop without going below zero: with a crop of 20, [10, 40) becomes [0,
          // 20) and [0, 10) becomes [0, 0).
          const std::uint64_t s = offset > crop ? offset - crop : 0;
          const std::uint64_t e = end > crop ? end - crop : 0;
          // Drops both the samples cropped away and those that had no length from the start.
          if (e <= s) continue;
          // Has to spell the names the way the query does, since the groups are looked up by name
          // below.
          const std::string name =
              group_by == GroupBy::Tile ? "tile " + std::to_string(tile.physical_tile)
              : group_by == GroupBy::Kind
                  ? std::string(mox_profile::kind_name(mox_profile::kind_of(sample.step())))
                  : std::string(sample.step().kernel());
          durations[name].push_back(static_cast<std::uint32_t>(e - s));
          intervals[name].emplace_back(s, e);
          listed.emplace_back(static_cast<std::uint32_t>(e - s), tile.physical_tile, s);
        }
      }
      // Together with at(), which throws on an unknown name, equal sizes show that both sides have
      // the same groups, as long as the query gives each name once.
      ASSERT_EQ(result.groups.size(), durations.size());
      for (const auto& group : result.groups) {
        auto values = durations.at(group.name);
        // Sorted so that back() is the maximum and an index into the list is a rank, which the
        // percentiles rely on.
        std::sort(values.begin(), values.end());
        EXPECT_EQ(group.sample_count, values.size());
        EXPECT_EQ(group.phase_cycles, mox_profile::union_length(intervals.at(group.name)));
        EXPECT_EQ(group.p50_cycles, mox_profile::percentile(values, 50));
        EXPECT_EQ(group.p95_cycles, mox_profile::percentile(values, 95));
        EXPECT_EQ(group.maximum_cycles, values.back());
      }
      // Longest first, then the lower tile, then the earlier offset. Entries that tie on all three
      // are equal in everything compared below, so it doesn't matter that std::sort leaves their
      // order open.
      std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
        if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
        if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
        return std::get<2>(a) < std::get<2>(b);
      });
      // Matches the query's sample limit of 5. The minimum keeps resize from padding a shorter
      // list with zero entries.
      listed.resize(std::min<std::size_t>(listed.size(), 5));
      ASSERT_EQ(result.samples.size(), listed.size());
      for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(result.samples[i].duration, std::get<0>(listed[i]));
        EXPECT_EQ(result.samples[i].physical_tile, std::get<1>(listed[i]));
        EXPECT_EQ(result.samples[i].offset, std::get<2>(listed[i]));
      }
    }
  }
}

// The query spread over threads gives, byte for byte, the report of the query run on
// one thread: a table of profile shapes (shared and unshared steps, empty tiles,
// counter wraps, repeated tiles) against a table of queries.
// Programs of steps over a few kernels, kinds, phases and metadata values;
// `variant` changes one field of every step, as programs of neighbouring tiles do.
std::vector<mox_package::ProfileStep> program(std::uint32_t steps, std::uint32_t variant) {
  std::vector<mox_package::ProfileStep> result;
  for (std::uint32_t i = 0; i < steps; ++i) {
    // The third argument group is one metadata entry, "layer" with the values 0 to 2, which the
    // metadata grouping and filters in the queries below refer to.
    auto step = mox_test::compute_step(i % 5 == 4 ? "" : "k" + std::to_string(i % 4), i / 3,
                                       {{"layer", std::to_string(i % 3)}},
                                       "block" + std::to_string(i % 6) + "/op");
    step.kind = static_cast<ProfileStepKind>(i % 4 == 3 ? i % 3 : 1);
    step.epoch = i % 2;
    // Changes no name, phase or kind, so steps of different programs fall into the same groups
    // even though they are not equal.
    step.local_index = i + variant;
    result.push_back(step);
  }
  return result;
}

struct Shape {
  const char* name;
  // Held by value, so the list of shapes owns its reports for as long as the test loops over them.
  ProfileReport report;
};

// Tiles of `programs` interleaved, each running its program `rounds` times from a
// start near `base`, with random gaps, overlaps and zero-length samples.
ProfileReport tiles_running(int tiles, int programs, std::uint32_t base, int empty_every,
                            std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::vector<mox_package::ProfileStep>> plans;
  // The plans are built once, before the tiles, so tiles that run the same program are given equal
  // steps.
  for (int p = 0; p < programs; ++p) plans.push_back(program(9, static_cast<std::uint32_t>(p)));
  ProfileBuilder builder(1000000);
  for (int t = 0; t < tiles; ++t) {
    // From 14 tiles on the numbers start again. With 31 tiles, physical tiles 0 to 4 are given
    // three times and the others twice.
    builder.tile(static_cast<std::uint32_t>(t % 13));  // physical tiles repeat
    // Skipping draws no random numbers, so the tiles that do have samples take the draws one after
    // another.
    if (empty_every != 0 && t % empty_every == 0) continue;
    std::uint32_t now = base + static_cast<std::uint32_t>(random() % 400);
    for (int round = 0; round < 3; ++round) {
      for (const auto& step : plans[static_cast<std::size_t>(t % programs)]) {
        // About one sample in nine has no length; the others last 1 to 500 cycles.
        const std::uint32_t length = random() % 9 == 0 ? 0 : 1 + random() % 500;
        const std::uint32_t start = random() % 7 == 0 ? now - random() % 200 : now;
        builder.sample(step, start, start + length);
        // The next sample follows after a gap of up to 49 cycles, counted from the end of this one
        // even if it was moved back.
        now = start + length + random() % 50;
      }
    }
  }
  return builder.build();
}

std::vector<Shape> shapes() {
  std::vector<Shape> result;
  result.push_back({"no tiles", ProfileBuilder().build()});
  result.push_back({"one tile", tiles_running(1, 1, 100, 0, 1)});
  result.push_back({"repetitive", tiles_running(24, 1, 5000, 0, 2)});
  result.push_back({"interleaved", tiles_running(31, 4, 5000, 0, 3)});
  result.push_back({"empty tiles between", tiles_running(17, 3, 5000, 3, 4)});
  // With empty_every 1 each of the five tiles is skipped, so the report has tiles but not a single
  // sample. That differs from "no tiles", where there is nothing to split at all.
  result.push_back({"only empty tiles", tiles_running(5, 2, 0, 1, 5)});
  // These tiles start shortly before the counter wraps. The shared copy below finds this entry by
  // index 6, as the other one finds "interleaved" by 3, so additions belong after them.
  result.push_back({"counter wrap", tiles_running(20, 3, 0xFFFFFE00U, 0, 6)});
  // Read back, equal steps are one shared object, as in a report read from a file.
  result.push_back({"interleaved, shared steps",
                    mox_test::read_profile_bytes(mox_test::written_bytes(result[3].report))});
  result.push_back({"counter wrap, shared steps",
                    mox_test::read_profile_bytes(mox_test::written_bytes(result[6].report))});
  return result;
}

std::vector<std::pair<const char*, Query>> queries() {
  std::vector<std::pair<const char*, Query>> result;
  const auto add = [&](const char* name, auto edit) {
    Query query;
    // Small enough that the limit cuts the listing of most shapes, so each thread's longest
    // samples have to be merged into the right seven.
    query.sample_limit = 7;
    edit(query);
    result.emplace_back(name, query);
  };
  add("defaults", [](Query&) {});
  add("by kind, every sample listed", [](Query& q) {
    q.group_by = GroupBy::Kind;
    // Far above the 837 samples of the largest shape, so the complete listing is compared, ties
    // included.
    q.sample_limit = 100000;
  });
  add("by operation, by work", [](Query& q) {
    q.group_by = GroupBy::Operation;
    q.sort_by = SortBy::WorkCycles;
  });
  add("by phase, by name, shared clock", [](Query& q) {
    q.group_by = GroupBy::Phase;
    q.sort_by = SortBy::Name;
    q.shared_clock = true;
  });
  add("by tile, by samples", [](Query& q) {
    q.group_by = GroupBy::Tile;
    q.sort_by = SortBy::Samples;
  });
  add("by metadata, by maximum, limited", [](Query& q) {
    q.group_by = GroupBy::Metadata;
    q.metadata_key = "layer";
    q.sort_by = SortBy::MaximumCycles;
    // Cutting to two groups gives the right result only if the threads' groups are merged before
    // they are sorted and limited.
    q.limit = 2;
  });
  add("filtered by kind, kernel and operation", [](Query& q) {
    q.kind = mox_profile::StepKind::Compute;
    q.kernel = "k1";
    q.operation_contains = "block1";
  });
  add("filtered by tiles, phases and metadata", [](Query& q) {
    q.tiles = {0, 3, 7, 12};
    // Physical tiles 0 and 3 occur several times in the larger shapes, so the filter picks entries
    // that lie far apart in the report.
    q.phases = {0, 1, 2};
    q.metadata.push_back({"layer", std::string("2")});
    // Joined with the filter above by "and", so it narrows nothing further: a step with layer 2
    // has the name in any case.
    q.metadata.push_back({"layer", std::nullopt});
  });
  add("at an offset, no listing, no groups", [](Query& q) {
    // With no groups and no listing, the comparison rests on the totals: the counts, the span and
    // the offset itself.
    q.at_offset = 900;
    q.sample_limit = 0;
    q.limit = 0;
  });
  return result;
}

TEST(QueryParallel, GivesTheReportOfTheQueryOnOneThread) {
  // The second value is the size from which work is split. With 0 here and in the runs below, the
  // number of workers is what differs between them.
  const mox_profile::QueryOptions one_thread{1, 0};
  for (const auto& shape : shapes()) {
    for (const auto& [name, query] : queries()) {
      // Computed once for each shape and query, then used as the yardstick for each worker count.
      const std::string expected = json_text(mox_profile::query(shape.report, query, one_thread));
      // Two and three workers split the tiles unevenly in several shapes, and eight are more than
      // the smallest shapes have tiles.
      for (const unsigned workers : {2U, 3U, 8U}) {
        EXPECT_EQ(json_text(mox_profile::query(shape.report, query,
                                               mox_profile::QueryOptions{workers, 0})),
                  expected)
            << shape.name << ", " << name << ", " << workers << " workers";
      }
    }
  }
}

TEST(QueryParallel, SmallReportsStayOnOneThreadWithTheSameReport) {
  // Two programs on eight tiles, 216 samples in all, with physical tiles 0 to 7 given once each.
  const auto report = tiles_running(8, 2, 0, 0, 7);
  Query query;
  query.sample_limit = 3;
  const std::string sequential =
      json_text(mox_profile::query(report, query, mox_profile::QueryOptions{1, 0}));
  // Below the threshold, and at it.
  EXPECT_EQ(json_text(mox_profile::query(report, query, mox_profile::QueryOptions{2, 1000000})),
            sequential);
  // A threshold of 1 lets the same report go to two workers, so together with the line above both
  // ways are compared with one sequential text.
  EXPECT_EQ(json_text(mox_profile::query(report, query, mox_profile::QueryOptions{2, 1})),
            sequential);
}

}  // namespace
