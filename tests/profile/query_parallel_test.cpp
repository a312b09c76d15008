// The query spread over threads gives, byte for byte, the report of the query run on
// one thread: a table of profile shapes (shared and unshared steps, empty tiles,
// counter wraps, repeated tiles) against a table of queries.
#include <gtest/gtest.h>

#include <mox_profile/query.hpp>
#include <random>
#include <string>
#include <vector>

#include "profile_builder.hpp"

namespace {

using mox_package::ProfileReport;
using mox_package::ProfileStep;
using mox_package::ProfileStepKind;
using mox_profile::GroupBy;
using mox_profile::Query;
using mox_profile::QueryOptions;
using mox_profile::SortBy;
using mox_test::ProfileBuilder;

// Comparing the written text covers whatever write_json puts out, including the order of groups
// and samples and the digits of the doubles.
std::string json_text(const mox_profile::QueryReport& report) {
  std::string text;
  mox_base::JsonWriter out(text);
  mox_profile::write_json(report, out);
  return text;
}

// Programs of steps over a few kernels, kinds, phases and metadata values;
// `variant` changes one field of every step, as programs of neighbouring tiles do.
std::vector<ProfileStep> program(std::uint32_t steps, std::uint32_t variant) {
  std::vector<ProfileStep> result;
  for (std::uint32_t i = 0; i < steps; ++i) {
    auto step = mox_test::compute_step(i % 5 == 4 ? "" : "k" + std::to_string(i % 4), i / 3,
                                       {{"layer", std::to_string(i % 3)}},
                                       "block" + std::to_string(i % 6) + "/op");
    // In the nine-step programs used here, i = 3 becomes kind 0, while i = 7 gets 7 % 3 = 1, the
    // same kind as the rest.
    step.kind = static_cast<ProfileStepKind>(i % 4 == 3 ? i % 3 : 1);
    step.epoch = i % 2;
    // The other fields depend on `i` alone, so this one is what makes steps at the same position
    // in two programs unequal.
    step.local_index = i + variant;
    result.push_back(step);
  }
  return result;
}

struct Shape {
  const char* name;
  ProfileReport report;
};

// Tiles of `programs` interleaved, each running its program `rounds` times from a
// start near `base`, with random gaps, overlaps and zero-length samples.
ProfileReport tiles_running(int tiles, int programs, std::uint32_t base, int empty_every,
                            std::uint32_t seed) {
  // The standard fixes the output of mt19937 for a seed, and the draws are reduced with % instead
  // of a library distribution, so a seed names the same profile on each platform.
  std::mt19937 random(seed);
  std::vector<std::vector<ProfileStep>> plans;
  for (int p = 0; p < programs; ++p) plans.push_back(program(9, static_cast<std::uint32_t>(p)));
  ProfileBuilder builder(1000000);
  for (int t = 0; t < tiles; ++t) {
    builder.tile(static_cast<std::uint32_t>(t % 13));  // physical tiles repeat
    // The tile has already been added, so it stays in the report without samples. The test against
    // 0 comes first to avoid a modulo by zero; 0 means that no tile is skipped, 1 that all are.
    if (empty_every != 0 && t % empty_every == 0) continue;
    std::uint32_t now = base + static_cast<std::uint32_t>(random() % 400);
    for (int round = 0; round < 3; ++round) {
      // Three rounds of nine steps give each tile that isn't skipped 27 samples. Taking the plan
      // by t % programs puts different programs on neighbouring tiles when there are several.
      for (const auto& step : plans[static_cast<std::size_t>(t % programs)]) {
        const std::uint32_t length = random() % 9 == 0 ? 0 : 1 + random() % 500;
        // Moving back by up to 199 cycles can make a sample overlap the ones before it on its
        // tile. The arithmetic is unsigned and wraps like the cycle counter.
        const std::uint32_t start = random() % 7 == 0 ? now - random() % 200 : now;
        builder.sample(step, start, start + length);
        now = start + length + random() % 50;
      }
    }
  }
  return builder.build();
}

std::vector<Shape> shapes() {
  std::vector<Shape> result;
  // The order of this list matters: the shapes read back below are taken from it by index, 3 for
  // "interleaved" and 6 for "counter wrap". A new shape placed before them would shift both.
  result.push_back({"no tiles", ProfileBuilder().build()});
  result.push_back({"one tile", tiles_running(1, 1, 100, 0, 1)});
  result.push_back({"repetitive", tiles_running(24, 1, 5000, 0, 2)});
  result.push_back({"interleaved", tiles_running(31, 4, 5000, 0, 3)});
  result.push_back({"empty tiles between", tiles_running(17, 3, 5000, 3, 4)});
  result.push_back({"only empty tiles", tiles_running(5, 2, 0, 1, 5)});
  // The base is 512 below 2^32 and up to 399 is added, so each tile starts between 113 and 512
  // cycles before the counter wraps.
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
    // Set before `edit` runs, so a query lists seven samples unless its own edit says otherwise.
    query.sample_limit = 7;
    edit(query);
    result.emplace_back(name, query);
  };
  add("defaults", [](Query&) {});
  add("by kind, every sample listed", [](Query& q) {
    q.group_by = GroupBy::Kind;
    // More than any shape holds: the largest has 31 tiles of 27 samples, 837 in all. Nothing is
    // cut off, so the order of the whole listing is compared.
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
    q.limit = 2;
  });
  add("filtered by kind, kernel and operation", [](Query& q) {
    q.kind = mox_profile::StepKind::Compute;
    q.kernel = "k1";
    q.operation_contains = "block1";
  });
  add("filtered by tiles, phases and metadata", [](Query& q) {
    q.tiles = {0, 3, 7, 12};
    q.phases = {0, 1, 2};
    q.metadata.push_back({"layer", std::string("2")});
    // Asks for the name with any value. Since all metadata filters must match, the pair of them
    // still selects just the steps of layer 2.
    q.metadata.push_back({"layer", std::nullopt});
  });
  add("at an offset, no listing, no groups", [](Query& q) {
    q.at_offset = 900;
    q.sample_limit = 0;
    q.limit = 0;
  });
  return result;
}

TEST(QueryParallel, GivesTheReportOfTheQueryOnOneThread) {
  // One worker, and a size threshold of 0. The threshold has to be 0 in the parallel runs below,
  // or small shapes would stay on one thread and be compared with themselves.
  const QueryOptions one_thread{1, 0};
  for (const auto& shape : shapes()) {
    for (const auto& [name, query] : queries()) {
      const std::string expected = json_text(mox_profile::query(shape.report, query, one_thread));
      // Eight workers outnumber the tiles of several shapes, such as "one tile" and "only empty
      // tiles", so the split also has to cope with too little work.
      for (const unsigned workers : {2U, 3U, 8U}) {
        EXPECT_EQ(json_text(mox_profile::query(shape.report, query, QueryOptions{workers, 0})),
                  expected)
            << shape.name << ", " << name << ", " << workers << " workers";
      }
    }
  }
}

TEST(QueryParallel, SmallReportsStayOnOneThreadWithTheSameReport) {
  // Eight tiles of 27 samples make 216 samples, far fewer than the threshold of 1000000 used
  // below.
  const auto report = tiles_running(8, 2, 0, 0, 7);
  Query query;
  query.sample_limit = 3;
  const std::string sequential = json_text(mox_profile::query(report, query, QueryOptions{1, 0}));
  // Below the threshold, and at it.
  EXPECT_EQ(json_text(mox_profile::query(report, query, QueryOptions{2, 1000000})), sequential);
  EXPECT_EQ(json_text(mox_profile::query(report, query, QueryOptions{2, 1})), sequential);
}

}  // namespace
