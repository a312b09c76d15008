// Work split over threads: runs of equal weight and tasks run once each, with the
// lowest-indexed failure reported.
#include <gtest/gtest.h>

#include <atomic>
#include <mox_base/parallel.hpp>
#include <stdexcept>
#include <vector>

namespace {

// n runs are described by n + 1 bounds, and run k holds the items from bounds[k] up to but not
// including bounds[k + 1]. For weights {1, 1, 1, 10} in two parts, {0, 3, 4} means items 0 to 2,
// then item 3 alone.
struct SplitCase {
  const char* name;
  std::vector<std::uint64_t> weights;
  std::size_t parts;
  std::vector<std::size_t> bounds;
};

TEST(Parallel, SplitsWeightsIntoConsecutiveRunsOfAboutEqualWeight) {
  const std::vector<SplitCase> cases = {
      {"no weights", {}, 2, {}},
      {"no parts", {1, 2}, 0, {}},
      {"one part takes all", {1, 2, 3}, 1, {0, 3}},
      {"equal halves", {1, 1, 1, 1}, 2, {0, 2, 4}},
      {"heavy first item", {10, 1, 1, 1}, 2, {0, 1, 4}},
      {"heavy last item", {1, 1, 1, 10}, 2, {0, 3, 4}},
      {"more parts than items", {5, 5}, 4, {0, 1, 2}},
      {"zero weights go to the last run", {2, 2, 0, 0}, 2, {0, 1, 4}},
      {"three parts", {3, 3, 3, 3, 3, 3}, 3, {0, 2, 4, 6}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mox_base::split_by_weight(c.weights, c.parts), c.bounds) << c.name;
  }
}

TEST(Parallel, RunsEveryTaskOnceAndReturnsWhenAllEnded) {
  for (const std::size_t count : {0U, 1U, 2U, 5U}) {
    // Tasks may run on different threads, so the counters are atomic.
    std::vector<std::atomic<int>> runs(count);
    mox_base::run_in_parallel(count, [&](std::size_t index) { ++runs[index]; });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << count << " " << i;
  }
}

// Tasks 1, 2 and 3 all throw, in whatever order the threads reach them, yet the caller must see
// task 1.
TEST(Parallel, RethrowsTheFailureOfTheLowestTaskAfterAllEnded) {
  std::atomic<int> ended{0};
  try {
    mox_base::run_in_parallel(4, [&](std::size_t index) {
      // Counted before the throw, so that a total of 4 proves that no failure kept another task
      // from running.
      ++ended;
      if (index >= 1) throw std::runtime_error("task " + std::to_string(index));
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "task 1");
  }
  EXPECT_EQ(ended.load(), 4);
}

}  // namespace
