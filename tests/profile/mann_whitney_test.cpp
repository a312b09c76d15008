// The Mann-Whitney U test against reference values, and its symmetry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mox_profile/mann_whitney.hpp>
#include <vector>

namespace {

// Takes its argument by value, so the shared table of cases stays as it is while the copy is
// sorted. The generated and cycling samples are not in ascending order by themselves.
std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> values) {
  std::sort(values.begin(), values.end());
  return values;
}

std::vector<std::uint32_t> generated(std::size_t n, std::uint32_t step, std::uint32_t modulus,
                                     std::uint32_t add) {
  std::vector<std::uint32_t> values;
  // With step 37 and modulus 101, i = 2 gives 74 and i = 3 gives 111 % 101 = 10. A sample of 200
  // is larger than the 101 possible values, so ties are certain.
  for (std::size_t i = 0; i < n; ++i)
    values.push_back(static_cast<std::uint32_t>(i) * step % modulus + add);
  return values;
}

std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> values;
  // `to` is left out: range(50, 150) holds the 100 values 50 to 149, half of which range(0, 100)
  // has too.
  for (std::uint32_t v = from; v < to; ++v) values.push_back(v);
  return values;
}

std::vector<std::uint32_t> cycling(std::size_t n, std::uint32_t base, std::uint32_t period) {
  std::vector<std::uint32_t> values;
  for (std::size_t i = 0; i < n; ++i)
    values.push_back(base + static_cast<std::uint32_t>(i % period));
  return values;
}

struct Case {
  const char* name;
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> second;
  // Belongs to the first sample: the number of pairs in which its value is the larger, with a tie
  // counted as half. In "ties" the two 2s add 0.5 each and the three 3s add 2 each, which makes 7.
  double u;
  double p_value;
};

// Reference values from SciPy 1.10 (Debian's python3-scipy):
//   scipy.stats.mannwhitneyu(first, second, alternative="two-sided",
//                            method="asymptotic", use_continuity=True)
// printed with repr(float(statistic)) and repr(float(pvalue)).
const std::vector<Case>& cases() {
  static const std::vector<Case> table{
      {"separated", {1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, 0.0, 0.012185780355344813},
      {"ties", {1, 1, 2, 2, 3, 3, 3}, {2, 3, 3, 4, 4, 5}, 7.0, 0.04535219143280889},
      {"interleaved",
       {10, 12, 15, 18, 20, 22, 25},
       {11, 13, 14, 16, 17, 19, 21, 23, 24},
       31.0,
       1.0},
      {"one_each", {3}, {7}, 0.0, 1.0},
      // [(i*37)%101 for i in range(200)], [(i*53)%97+5 for i in range(150)]
      {"generated", generated(200, 37, 101, 0), generated(150, 53, 97, 5), 14372.5,
       0.503260519624747},
      // range(100), range(50, 150)
      {"shifted", range(0, 100), range(50, 150), 1250.0, 5.110578235277606e-20},
      // [1000+i%7 for i in range(300)], [1100+i%5 for i in range(250)]
      {"far_apart", cycling(300, 1000, 7), cycling(250, 1100, 5), 0.0, 1.9655314292643862e-91},
  };
  return table;
}

TEST(MannWhitney, MatchesReferenceValues) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto result = mox_profile::mann_whitney(sorted(c.first), sorted(c.second));
    EXPECT_DOUBLE_EQ(result.u, c.u);
    // The tolerance is relative. A fixed one of 1e-9 would accept 0 for the p-value near 2e-91.
    EXPECT_NEAR(result.p_value, c.p_value, c.p_value * 1e-9);
  }
}

TEST(MannWhitney, SwappingTheSamplesKeepsThePValue) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto forward = mox_profile::mann_whitney(sorted(c.first), sorted(c.second));
    const auto backward = mox_profile::mann_whitney(sorted(c.second), sorted(c.first));
    EXPECT_DOUBLE_EQ(forward.p_value, backward.p_value);
    // Each pair of values adds exactly one to the two U values together, a tie giving half to each
    // side: in "ties", 7 + 35 = 7 * 6.
    EXPECT_DOUBLE_EQ(forward.u + backward.u,
                     static_cast<double>(c.first.size()) * static_cast<double>(c.second.size()));
  }
}

TEST(MannWhitney, AllValuesEqualGivePOne) {
  const std::vector<std::uint32_t> a{5, 5, 5};
  const std::vector<std::uint32_t> b{5, 5};
  // With a single value throughout, the tie-corrected variance is zero and a plain z-score would
  // be 0 / 0, so this result needs a case of its own.
  EXPECT_EQ(mox_profile::mann_whitney(a, b).p_value, 1.0);
}

TEST(MannWhitney, EmptySampleIsRejected) {
  const std::vector<std::uint32_t> a{1};
  EXPECT_THROW(mox_profile::mann_whitney(a, {}), std::invalid_argument);
}

}  // namespace
