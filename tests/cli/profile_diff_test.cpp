// profile-diff run as the real binary: verdicts on profiles that differ by a real
// slowdown or by sampling noise only, the gate, added and removed groups, and
// errors naming the profile that failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "profile_builder.hpp"
#include "run_cli.hpp"

namespace {

using mox_test::ProfileBuilder;
using mox_test::run_cli;
using mox_test::TempDir;

// A run of `rounds` rounds on four tiles; each round runs every kernel once per
// tile, interleaved, with durations spread uniformly by +-5 % around the kernel's
// cycles times its factor (1 when absent).
mox_package::ProfileReport run_of(const std::map<std::string, std::uint32_t>& kernels,
                                  unsigned seed, const std::map<std::string, double>& factors = {},
                                  std::uint32_t rounds = 60, std::uint64_t clock_hz = 1500000000) {
  // The seed fixes every duration, so two calls with the same seed, kernels and factors give the
  // same cycles. The clock test relies on this, while the other tests pass two seeds to get
  // independent noise.
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> noise(0.95, 1.05);
  ProfileBuilder builder(clock_hz);
  for (std::uint32_t tile = 0; tile < 4; ++tile) {
    builder.tile(tile);
    std::uint32_t cycle = 0;
    for (std::uint32_t round = 0; round < rounds; ++round) {
      // The map is walked in key order, so the noise values are drawn in a repeatable order.
      for (const auto& [kernel, cycles] : kernels) {
        const auto factor = factors.contains(kernel) ? factors.at(kernel) : 1.0;
        // The cast drops the fraction. For 2400 cycles with factor 1.10 the length lies between
        // about 2508 and 2772.
        const auto length = static_cast<std::uint32_t>(cycles * factor * noise(random));
        // The round is passed as the phase, so a kernel's samples spread over many phases. Four
        // tiles times 60 rounds give the 240 samples per group that the tests expect.
        builder.sample(mox_test::compute_step(kernel, round), cycle, cycle + length);
        cycle += length + 10;
      }
    }
  }
  return builder.build();
}

const std::map<std::string, std::uint32_t> kKernels{
    {"attention", 1800}, {"gelu", 600}, {"matmul", 2400}, {"softmax", 900}};

// The members are initialized in the order they are declared, so dir has to stay ahead of the two
// paths built from it. The constructor body then writes both profiles, and a Pair is ready for a
// command as soon as it exists.
struct Pair {
  TempDir dir;
  std::string base = (dir / "base.pb").string();
  std::string next = (dir / "new.pb").string();
  Pair(const mox_package::ProfileReport& a, const mox_package::ProfileReport& b) {
    mox_test::write_profile(base, a);
    mox_test::write_profile(next, b);
  }
};

// Uses EXPECT because the fatal ASSERT macros need a function returning void. If the command
// prints no valid JSON, parse throws and the test fails there.
nlohmann::json diff_json(const Pair& pair, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"profile-diff", pair.base, pair.next, "--json"};
  args.insert(args.end(), extra.begin(), extra.end());
  const auto result = run_cli(args);
  EXPECT_EQ(result.status, 0) << result.err;
  return nlohmann::json::parse(result.out);
}

// Looking up a name that has no group yields an empty string, which differs from every status a
// test expects.
std::map<std::string, std::string> statuses(const nlohmann::json& diff) {
  std::map<std::string, std::string> result;
  for (const auto& group : diff["groups"]) result[group["name"]] = group["status"];
  return result;
}

TEST(ProfileDiff, FlagsTheOneKernelMadeSlowerAndOnlyIt) {
  const Pair pair(run_of(kKernels, 1), run_of(kKernels, 2, {{"matmul", 1.10}}));
  const auto diff = diff_json(pair);
  EXPECT_EQ(statuses(diff), (std::map<std::string, std::string>{{"attention", "unchanged"},
                                                                {"gelu", "unchanged"},
                                                                {"matmul", "regressed"},
                                                                {"softmax", "unchanged"}}));
  EXPECT_EQ(diff["regressed"], 1);
  // Largest growth first.
  const auto& matmul = diff["groups"][0];
  EXPECT_EQ(matmul["name"], "matmul");
  // The mean of 240 samples spread by 5 % either way has a standard error near 0.2 %, so a
  // tolerance of two points leaves ample room for noise.
  EXPECT_NEAR(matmul["change"].get<double>(), 0.10, 0.02);
  EXPECT_LT(matmul["pValue"].get<double>(), 1e-10);
  EXPECT_EQ(matmul["base"]["sampleCount"], 240);
  EXPECT_EQ(matmul["new"]["sampleCount"], 240);
}

// The slower gelu is on the base side, so the new run is faster by a factor of 1/1.10, a change of
// about -9 %.
TEST(ProfileDiff, TheSameSpeedUpIsCalledImproved) {
  const Pair pair(run_of(kKernels, 3, {{"gelu", 1.10}}), run_of(kKernels, 4));
  EXPECT_EQ(statuses(diff_json(pair))["gelu"], "improved");
}

// Six pairs of four kernels make 24 comparisons, and none may be flagged. The seeds are fixed, so
// a failure here points to a change in the statistics or the generator and not to chance.
TEST(ProfileDiff, PairsDifferingOnlyByNoiseFlagNothing) {
  for (unsigned seed = 10; seed < 16; ++seed) {
    SCOPED_TRACE(seed);
    const Pair pair(run_of(kKernels, seed), run_of(kKernels, seed + 100));
    const auto diff = diff_json(pair);
    EXPECT_EQ(diff["regressed"], 0);
    EXPECT_EQ(diff["improved"], 0);
    for (const auto& group : diff["groups"]) {
      EXPECT_GT(group["pValue"].get<double>(), 0.0);
      EXPECT_LE(group["pValue"].get<double>(), 1.0);
    }
  }
}

// A verdict needs both conditions. The first call puts the threshold above the 10 % growth, the
// second sets alpha so low that no p-value can pass. The same pair is reported as regressed with
// the defaults.
TEST(ProfileDiff, ALargeChangeWithinTheThresholdOrAboveAlphaIsUnchanged) {
  const Pair pair(run_of(kKernels, 1), run_of(kKernels, 2, {{"matmul", 1.10}}));
  EXPECT_EQ(statuses(diff_json(pair, {"--threshold", "15"}))["matmul"], "unchanged");
  EXPECT_EQ(statuses(diff_json(pair, {"--alpha", "0"}))["matmul"], "unchanged");
}

TEST(ProfileDiff, TextLinesAndTheGate) {
  const Pair pair(run_of(kKernels, 1), run_of(kKernels, 2, {{"matmul", 1.10}}));
  const auto plain = run_cli({"profile-diff", pair.base, pair.next, "--limit", "1"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  const auto gated =
      run_cli({"profile-diff", pair.base, pair.next, "--limit", "1", "--fail-on-regression"});
  EXPECT_EQ(gated.status, 1);
  // The report is printed whole before the gate fails.
  EXPECT_EQ(gated.out, plain.out);
  EXPECT_TRUE(gated.err.starts_with("Error: 1 groups regressed: \"matmul\" (+")) << gated.err;

  const auto lines = plain.out;
  // The limit shortens the list of groups but not the counts: the summary covers all four kernels,
  // followed by a single group line, hence two newlines.
  EXPECT_TRUE(lines.starts_with("base=" + pair.base + " new=" + pair.next +
                                " groups=4 regressed=1 improved=0 added=0 removed=0 workCycles="))
      << lines;
  EXPECT_NE(lines.find("\ngroup name=\"matmul\" status=regressed samples=240->240 meanCycles="),
            std::string::npos)
      << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);

  // The gate must stay silent on noise alone, with status 0 and nothing on standard error.
  const Pair quiet(run_of(kKernels, 1), run_of(kKernels, 5));
  const auto passed = run_cli({"profile-diff", quiet.base, quiet.next, "--fail-on-regression"});
  EXPECT_EQ(passed.status, 0) << passed.err;
  EXPECT_EQ(passed.err, "");
}

// Each side lacks a different kernel, so one pair covers both directions while attention and
// matmul remain comparable.
TEST(ProfileDiff, GroupsOnOneSideAreAddedOrRemoved) {
  auto base_kernels = kKernels;
  base_kernels.erase("gelu");
  auto new_kernels = kKernels;
  new_kernels.erase("softmax");
  const Pair pair(run_of(base_kernels, 1), run_of(new_kernels, 2));
  const auto diff = diff_json(pair);
  EXPECT_EQ(statuses(diff)["gelu"], "added");
  EXPECT_EQ(statuses(diff)["softmax"], "removed");
  EXPECT_EQ(diff["added"], 1);
  EXPECT_EQ(diff["removed"], 1);
  // The group is searched by name, so the check does not depend on where the ordering puts an
  // added group. The status check above fails if it is absent.
  for (const auto& group : diff["groups"]) {
    if (group["name"] == "gelu") {
      EXPECT_TRUE(group["pValue"].is_null());
      EXPECT_TRUE(group["base"].is_null());
      EXPECT_EQ(group["new"]["sampleCount"], 240);
    }
  }
  // JSON gives null for the side without samples, while the text form prints zeros in its place.
  const auto text = run_cli({"profile-diff", pair.base, pair.next, "--sort-by", "name"});
  EXPECT_NE(text.out.find("group name=\"gelu\" status=added samples=0->240 meanCycles=0->"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("p95Cycles=0->"), std::string::npos);
}

TEST(ProfileDiff, AGroupWithFewerThanFourSamplesIsNeverRegressed) {
  // Three samples per side, the new ones all twice as long.
  const auto three = [](std::uint32_t length) {
    ProfileBuilder builder;
    builder.tile(0);
    // Starts 10000 cycles apart keep the samples from overlapping, and adding i makes the three
    // durations differ slightly, as in 1000, 1001, 1002.
    for (std::uint32_t i = 0; i < 3; ++i) {
      builder.sample(mox_test::compute_step("k"), i * 10000, i * 10000 + length + i);
    }
    return builder.build();
  };
  const Pair pair(three(1000), three(2000));
  // An alpha of 1 takes the p-value out of the decision, so the small sample count is what holds
  // the verdict back. The change is still reported, about 2001/1001-1, close to 1.0.
  const auto diff = diff_json(pair, {"--alpha", "1"});
  EXPECT_EQ(statuses(diff)["k"], "unchanged");
  EXPECT_NEAR(diff["groups"][0]["change"].get<double>(), 1.0, 0.01);
}

TEST(ProfileDiff, DifferentClocksAreComparedInCyclesAndSaidSo) {
  // The same seed on both sides gives identical cycles, so the change is exactly zero although the
  // second run would take half the time at twice the clock.
  const Pair pair(run_of(kKernels, 1, {}, 60, 1000000000), run_of(kKernels, 1, {}, 60, 2000000000));
  const auto result = run_cli({"profile-diff", pair.base, pair.next});
  EXPECT_EQ(result.status, 0) << result.err;
  const auto first = result.out.substr(0, result.out.find('\n'));
  EXPECT_TRUE(first.ends_with(" change=+0.0% clockHz=1000000000->2000000000")) << first;
  // With equal clocks the clockHz field is left out altogether.
  const Pair same(run_of(kKernels, 1), run_of(kKernels, 2));
  const auto plain = run_cli({"profile-diff", same.base, same.next});
  EXPECT_EQ(plain.out.find("clockHz="), std::string::npos);
}

TEST(ProfileDiff, BadInputNamesTheProfileThatFailed) {
  const Pair pair(run_of(kKernels, 1), run_of(kKernels, 2));
  const std::string corrupt = (pair.dir / "corrupt.pb").string();
  // The stream is a temporary that is closed at the end of the statement, so the text is on disk
  // before the command opens the file.
  std::ofstream(corrupt) << "not a profile";
  struct Case {
    std::string base;
    std::string next;
    std::string context;
  };
  // The corrupt file is tried on each side, since the message has to say whether the base or the
  // new profile failed. A file that does not exist gets the same context, with the reason under
  // the cause.
  const std::vector<Case> cases{
      {corrupt, pair.next, "Error: reading base profile " + corrupt + "\n"},
      {pair.base, corrupt, "Error: reading new profile " + corrupt + "\n"},
      {pair.base, (pair.dir / "missing.pb").string(),
       "Error: reading new profile " + (pair.dir / "missing.pb").string() + "\n"},
  };
  for (const auto& c : cases) {
    const auto result = run_cli({"profile-diff", c.base, c.next});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(c.context)) << result.err;
    EXPECT_NE(result.err.find("Caused by:"), std::string::npos) << result.err;
  }
}

}  // namespace
