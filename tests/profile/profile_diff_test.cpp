// The diff of two query results: matching by name, the verdict's rules at their
// edges, and the order of the listed groups.
#include <gtest/gtest.h>

#include <mox_profile/profile_diff.hpp>
#include <string>
#include <vector>

namespace {

using mox_profile::DiffStatus;

// A group of the given durations, summarized as the query would with kept durations.
mox_profile::GroupSummary group(std::string name, std::vector<std::uint32_t> durations) {
  // `durations` must not be empty, or the mean becomes 0 / 0. The count, sum and mean are taken
  // before the vector is moved into the summary, because its contents can't be relied on
  // afterwards.
  mox_profile::GroupSummary summary;
  summary.name = std::move(name);
  summary.sample_count = durations.size();
  for (const auto d : durations) summary.work_cycles += d;
  summary.mean_cycles =
      static_cast<double>(summary.work_cycles) / static_cast<double>(durations.size());
  summary.durations = std::move(durations);
  return summary;
}

std::vector<std::uint32_t> spread(std::uint32_t base, std::size_t n) {
  std::vector<std::uint32_t> values;
  // Cycles through base to base + 9, so each full run of ten sums to 10 * base + 45 and has a mean
  // of base + 4.5.
  for (std::size_t i = 0; i < n; ++i) values.push_back(base + static_cast<std::uint32_t>(i % 10));
  return values;
}

mox_profile::QueryReport report(std::vector<mox_profile::GroupSummary> groups) {
  mox_profile::QueryReport result;
  result.groups = std::move(groups);
  return result;
}

TEST(ProfileDiffLibrary, StatusByThresholdAlphaAndSampleCount) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> base;
    std::vector<std::uint32_t> next;
    mox_profile::DiffOptions options;
    DiffStatus status;
  };
  const mox_profile::DiffOptions defaults;
  mox_profile::DiffOptions wide = defaults;
  // The means go from 1004.5 to 1104.5, a rise of about 10 percent, which stays under this
  // threshold.
  wide.threshold_percent = 20.0;
  mox_profile::DiffOptions strict = defaults;
  // Forty values against forty that are all larger give a p-value around 1e-14: tiny, but still
  // above this alpha.
  strict.alpha = 1e-30;
  // The last two cases sit on either side of the smallest sample count that gets a verdict. The
  // cycles about double in both, yet three base samples leave the group Unchanged and four make it
  // Regressed.
  const std::vector<Case> cases{
      {"slower", spread(1000, 40), spread(1100, 40), defaults, DiffStatus::Regressed},
      {"faster", spread(1100, 40), spread(1000, 40), defaults, DiffStatus::Improved},
      {"within the threshold", spread(1000, 40), spread(1100, 40), wide, DiffStatus::Unchanged},
      {"above alpha", spread(1000, 40), spread(1100, 40), strict, DiffStatus::Unchanged},
      {"same", spread(1000, 40), spread(1000, 40), defaults, DiffStatus::Unchanged},
      {"three samples", {1000, 1001, 1002}, spread(2000, 40), defaults, DiffStatus::Unchanged},
      {"four samples", {1000, 1001, 1002, 1003}, spread(2000, 40), defaults, DiffStatus::Regressed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto diff = mox_profile::diff_queries(report({group("g", c.base)}),
                                                report({group("g", c.next)}), c.options);
    // Stops the test on a wrong count, since the next lines index the first group.
    ASSERT_EQ(diff.groups.size(), 1U);
    EXPECT_EQ(diff.groups[0].status, c.status);
    EXPECT_TRUE(diff.groups[0].base->durations.empty());  // released once compared
    EXPECT_EQ(diff.regressed, c.status == DiffStatus::Regressed ? 1U : 0U);
  }
}

TEST(ProfileDiffLibrary, MatchesByNameAndOrdersByChangeWithOneSidedGroupsAtTheEnds) {
  // The mean of b rises from 104.5 to 154.5 and that of a falls from 104.5 to 94.5, so b precedes
  // a. The two sides list them in opposite order, so pairing by position would give other results.
  const auto diff = mox_profile::diff_queries(
      report({group("a", spread(100, 10)), group("b", spread(100, 10)), group("gone", {5})}),
      report({group("b", spread(150, 10)), group("a", spread(90, 10)), group("new", {7})}));
  std::vector<std::string> names;
  for (const auto& g : diff.groups) names.push_back(g.name);
  EXPECT_EQ(names, (std::vector<std::string>{"new", "b", "a", "gone"}));
  EXPECT_EQ(diff.groups[0].status, DiffStatus::Added);
  EXPECT_FALSE(diff.groups[0].p_value);
  EXPECT_EQ(diff.groups[3].status, DiffStatus::Removed);
  EXPECT_EQ(diff.group_count, 4U);
  // The base side alone: two groups of 1045 cycles each and the single 5 of "gone".
  EXPECT_EQ(diff.base.work_cycles, 2 * 1045U + 5U);
  ASSERT_EQ(diff.regressions.size(), 1U);
  EXPECT_EQ(diff.regressions[0].name, "b");

  mox_profile::DiffOptions options;
  options.sort_by = mox_profile::DiffSortBy::Name;
  // By name the groups are a, b and c. The limit cuts off c, the added one, while b is the one
  // that regressed.
  options.limit = 2;
  const auto limited = mox_profile::diff_queries(
      report({group("b", spread(100, 10)), group("a", spread(100, 10))}),
      report({group("b", spread(150, 10)), group("c", spread(100, 10))}), options);
  ASSERT_EQ(limited.groups.size(), 2U);
  EXPECT_EQ(limited.groups[0].name, "a");
  EXPECT_EQ(limited.groups[1].name, "b");
  // Counts and regressions cover the groups past the limit too.
  EXPECT_EQ(limited.added, 1U);
  EXPECT_EQ(limited.regressions.size(), 1U);
}

}  // namespace
