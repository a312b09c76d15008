// profile-export, run as the real binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "profile_builder.hpp"
#include "run_cli.hpp"

namespace {

using mox_test::ProfileBuilder;
using mox_test::run_cli;
using mox_test::TempDir;

// Runs profile-export as a separate process on small profiles written to a temporary folder, then
// checks the exit status, both output streams, the JSON trace and the files left in the folder.
// ProfileBuilder makes the input, and in() makes the folder the working folder, so the commands
// can use bare file names. entries_in() shows whether a run left extra files, and events_of()
// reduces a trace to (tid, ts) pairs that can be compared with an expected set.
mox_test::CliOptions in(const TempDir& dir) {
  mox_test::CliOptions options;
  options.cwd = dir.path();
  return options;
}

// Walks the directory iterator to its end, so it counts direct entries only, without going into
// subfolders; a missing folder throws.
std::size_t entries_in(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                std::filesystem::directory_iterator()));
}

TEST(ProfileExport, WritesTheTraceAndReportsCounts) {
  TempDir dir;
  // The send covers cycles 0 to 30 of the step. The samples using it last 50 and 80 cycles, so it
  // fits whole into both.
  const auto exchange =
      mox_test::exchange_step(1, 100, {{mox_package::ProfileExchangeActivityKind::Send, 0, 30}});
  mox_test::write_profile(dir / "p.pb", ProfileBuilder(1000000)
                                            .tile(3)
                                            .sample(mox_test::compute_step("k"), 100, 150)
                                            .sample(exchange, 150, 200)
                                            .tile(1)
                                            .sample(exchange, 120, 200)
                                            .build());
  // The output file already exists, so the run has to replace it: a trace appended to this text
  // would not parse as JSON.
  mox_test::write_file(dir / "trace.json", "previous");
  const auto result = run_cli({"profile-export", "p.pb", "-o", "trace.json"}, in(dir));
  ASSERT_EQ(result.status, 0) << result.err;
  // Three samples plus one nested send in each of the two exchange samples make 5 events.
  EXPECT_EQ(result.out, "profile=p.pb tiles=2 events=5 output=trace.json\n");
  EXPECT_EQ(result.err, "");
  const auto trace = nlohmann::json::parse(mox_test::read_text(dir / "trace.json"));
  std::size_t complete = 0;
  // The comparison adds 1 or 0. Metadata events carry another ph, so they are not counted.
  for (const auto& event : trace["traceEvents"]) complete += event["ph"] == "X";
  EXPECT_EQ(complete, 5U);
  EXPECT_EQ(entries_in(dir.path()), 2U);  // no temporary file left
}

TEST(ProfileExport, WritesToStandardOutputInPlace) {
  TempDir dir;
  mox_test::write_profile(
      dir / "p.pb",
      ProfileBuilder(1000000).tile(0).sample(mox_test::compute_step("k"), 0, 2).build());
  const auto result = run_cli({"profile-export", "p.pb", "--output", "/dev/stdout"}, in(dir));
  ASSERT_EQ(result.status, 0) << result.err;
  // The report line follows the trace on the same stream, so it has to be cut off by its length
  // before the rest can be parsed.
  const std::string report = "profile=p.pb tiles=1 events=1 output=/dev/stdout\n";
  ASSERT_TRUE(result.out.ends_with(report)) << result.out;
  const auto trace = nlohmann::json::parse(result.out.substr(0, result.out.size() - report.size()));
  // One process name, a name and a sort index for the single tile, and one sample make 4.
  EXPECT_EQ(trace["traceEvents"].size(), 4U);
}

TEST(ProfileExport, FailuresLeaveThePreviousOutput) {
  TempDir dir;
  // This profile is well formed and fails only when cycles have to become time.
  mox_test::write_profile(
      dir / "zero.pb", ProfileBuilder(0).tile(0).sample(mox_test::compute_step("k"), 0, 2).build());
  mox_test::write_file(dir / "bad.pb", "not a message");
  mox_test::write_file(dir / "trace.json", "previous");
  struct Case {
    std::string profile;
    std::string error;
  };
  for (const Case& c : {
           Case{"missing.pb", "Error: No such file or directory (os error 2)\n"},
           Case{"zero.pb", "Error: profile clock is 0 Hz: cycles cannot be converted to time\n"},
       }) {
    const auto result = run_cli({"profile-export", c.profile, "-o", "trace.json"}, in(dir));
    EXPECT_EQ(result.status, 1) << c.profile;
    EXPECT_EQ(result.out, "") << c.profile;
    EXPECT_EQ(result.err, c.error);
  }
  const auto bad = run_cli({"profile-export", "bad.pb", "-o", "trace.json"}, in(dir));
  EXPECT_EQ(bad.status, 1);
  // rfind with position 0 can match only at the start, so this is a prefix test; the wording after
  // the prefix is left open.
  EXPECT_EQ(bad.err.rfind("Error: Cap'n Proto error: ", 0), 0U) << bad.err;
  EXPECT_EQ(mox_test::read_text(dir / "trace.json"), "previous");
  // zero.pb, bad.pb and trace.json: missing.pb is never created, and a leftover temporary file
  // would make four.
  EXPECT_EQ(entries_in(dir.path()), 3U);
}

// (tid, ts) of every complete event of a trace at 1 MHz, where a cycle is a microsecond.
std::set<std::pair<int, int>> events_of(const std::filesystem::path& path) {
  // A set drops the order of the events and merges equal pairs, so the cases below can list them
  // by tile.
  std::set<std::pair<int, int>> events;
  const auto trace = nlohmann::json::parse(mox_test::read_text(path));
  for (const auto& event : trace["traceEvents"]) {
    if (event["ph"] == "X") events.emplace(event["tid"].get<int>(), event["ts"].get<int>());
  }
  return events;
}

TEST(ProfileExport, KeepsTheListedTilesAndTheSamplesOverlappingTheWindow) {
  TempDir dir;
  // Four tiles, each with samples over [0, 100), [100, 200), [200, 300); tile 3
  // starts 50 cycles late, so its samples lie at 50, 150 and 250 of the time line.
  ProfileBuilder builder(1000000);
  for (std::uint32_t tile = 0; tile < 4; ++tile) {
    builder.tile(tile);
    const std::uint32_t late = tile == 3 ? 50 : 0;
    for (std::uint32_t start = 0; start < 300; start += 100) {
      // The counters begin at 1000, which becomes 0 on the trace's time line; tile 3 begins at
      // 1050 and so at 50.
      builder.sample(mox_test::compute_step("k"), 1000 + start + late, 1100 + start + late);
    }
  }
  mox_test::write_profile(dir / "p.pb", builder.build());
  struct Case {
    std::vector<std::string> options;
    std::set<std::pair<int, int>> events;
  };
  // Samples that overlap the window are kept whole with their own start: tile 3's sample over [50,
  // 150) stays at 50 although --from is 100. The time line is that of the whole profile, not of
  // the tiles kept. In the last case tile 3 alone still starts at 50, so --to 1 leaves nothing;
  // counted from its own first sample it would start at 0 and be kept.
  const std::vector<Case> cases{
      {{"--tiles", "0,2-3"},
       {{0, 0}, {0, 100}, {0, 200}, {2, 0}, {2, 100}, {2, 200}, {3, 50}, {3, 150}, {3, 250}}},
      // A sample ending at --from or starting at --to is outside the window.
      {{"--tiles", "1-3", "--from", "100", "--to", "200"}, {{1, 100}, {2, 100}, {3, 50}, {3, 150}}},
      {{"--from", "260"}, {{0, 200}, {1, 200}, {2, 200}, {3, 250}}},
      {{"--to", "1", "--tiles", "3"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"profile-export", "p.pb", "-o", "part.json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto result = run_cli(args, in(dir));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(events_of(dir / "part.json"), c.events) << c.options[1];
  }
}

TEST(ProfileExport, RejectsAnEmptyWindowAndBadTileLists) {
  // A window from 5 to 5 holds no cycle, 3-1 runs backwards, and 1,,2 has an empty item.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"profile-export", "p.pb", "-o", "t.json", "--from", "5", "--to", "5"},
           {"profile-export", "p.pb", "-o", "t.json", "--tiles", "3-1"},
           {"profile-export", "p.pb", "-o", "t.json", "--tiles", "1,,2"},
       }) {
    const auto result = run_cli(args);
    EXPECT_NE(result.status, 0) << args.back();
    EXPECT_EQ(result.out, "");
  }
}

TEST(ProfileExport, UsageErrors) {
  // A missing required option gives status 2, apart from the 1 of a run that fails.
  const auto no_output = run_cli({"profile-export", "p.pb"});
  EXPECT_EQ(no_output.status, 2);
  EXPECT_NE(no_output.err.find("--output"), std::string::npos) << no_output.err;
  const auto help = run_cli({"profile-export", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: mox-cli profile-export [OPTIONS] PROFILE"), std::string::npos)
      << help.out;
}

}  // namespace
