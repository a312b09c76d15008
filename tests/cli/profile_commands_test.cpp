// profile-inspect, profile-extract, profile-calibrate and profile-query, run as the
// real binary.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <mox_package/profile_report.hpp>

#include "package_builder.hpp"
#include "profile_builder.hpp"
#include "run_cli.hpp"

namespace {

using mox_package::ProfileStepKind;
using mox_test::ProfileBuilder;
using mox_test::run_cli;
using mox_test::TempDir;

constexpr auto kSend = mox_package::ProfileExchangeActivityKind::Send;
constexpr auto kReceive = mox_package::ProfileExchangeActivityKind::Receive;

// Directory iteration order is unspecified, so the names are sorted before a test compares them
// with a literal list.
std::vector<std::string> files_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Running the child inside the temporary directory lets tests pass bare names such as app.pkg, and
// the expected output can then hold those same names instead of a path that changes with each run.
mox_test::CliOptions in(const TempDir& dir) {
  mox_test::CliOptions options;
  options.cwd = dir.path();
  return options;
}

mox_package::ProfileReport read_report(const std::filesystem::path& path) {
  return mox_test::read_profile_bytes(mox_test::read_text(path));
}

// --- profile-inspect

TEST(ProfileInspect, PrintsCountsAndTheExchangeSummary) {
  TempDir dir;
  // The step is estimated at 150 cycles, sending in 0..40 and receiving in 20..60. It is sampled
  // on two tiles, which doubles each estimate: send 2*40=80, receive 2*40=80, both at once
  // 2*20=40, and idle 2*(150-60)=180.
  const auto described = mox_test::exchange_step(5, 150, {{kSend, 0, 40}, {kReceive, 20, 60}});
  // Exchange phase 5 starts at 100, 110 and 130 on three tiles and ends last at 320. The expected
  // line follows from that: arrival wait 130-100=30, measured phase 320-130=190, boundary
  // 190-150=40. Tile 1 carries no intervals, so it counts among the 3 exchange samples but not the
  // 2 described ones, and tile 3 counts as a tile without any sample.
  mox_test::write_profile(dir / "p.pb", ProfileBuilder(1500000000)
                                            .tile(0)
                                            .sample(mox_test::compute_step("k"), 0, 100)
                                            .sample(described, 100, 300)
                                            .tile(1)
                                            .sample(mox_test::exchange_step(5, 120), 110, 305)
                                            .tile(2)
                                            .sample(described, 130, 320)
                                            .tile(3)
                                            .build());
  const auto result = run_cli({"profile-inspect", (dir / "p.pb").string()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "clockHz=1500000000 tiles=4 samples=4 exchangeSamples=3 describedExchangeSamples=2 "
            "sendIntervals=2 receiveIntervals=2 estimatedSendWorkCycles=80 "
            "estimatedReceiveWorkCycles=80 estimatedSimultaneousWorkCycles=40 "
            "estimatedExchangeIdleWorkCycles=180 measuredExchangePhaseCycles=190 "
            "scheduledExchangeEventCycles=150 exchangeArrivalWaitCycles=30 "
            "exchangePhaseBoundaryCycles=40\n");
  EXPECT_EQ(result.err, "");
}

TEST(ProfileInspect, ReadsAReportFromAPipe) {
  // Larger than the first read buffer, so the unmappable-input path has to grow.
  ProfileBuilder builder(1000);
  builder.tile(0);
  for (std::uint32_t i = 0; i < 8000; ++i) {
    // A different dimension value and operation string in each step keeps the encoded report
    // large.
    builder.sample(mox_test::compute_step("kernel", i, {{"i", std::to_string(i)}},
                                          "operation/" + std::to_string(i)),
                   i, i + 1);
  }
  const std::string bytes = mox_test::written_bytes(builder.build());
  // Guards the premise of the test: if the encoding shrank below 1 MiB, the run could pass without
  // the read buffer ever having to grow.
  ASSERT_GT(bytes.size(), 1U << 20);
  mox_test::CliOptions options;
  options.stdin_text = bytes;
  const auto result = run_cli({"profile-inspect", "/dev/stdin"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  // rfind with position 0 can match only at the start, so this is a prefix check. The exchange
  // counters after it are left open.
  EXPECT_EQ(result.out.rfind("clockHz=1000 tiles=1 samples=8000 exchangeSamples=0 ", 0), 0U)
      << result.out;
}

// Neither message names the file. For the malformed file just the prefix is compared, because the
// rest of the text comes from the Cap'n Proto reader.
TEST(ProfileInspect, ReportsReadFailuresWithoutContext) {
  TempDir dir;
  mox_test::write_file(dir / "bad.pb", "not a message");
  const auto missing = run_cli({"profile-inspect", (dir / "missing.pb").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: No such file or directory (os error 2)\n");
  const auto bad = run_cli({"profile-inspect", (dir / "bad.pb").string()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("Error: Cap'n Proto error: ", 0), 0U) << bad.err;
}

// --- profile-extract

mox_package::Application profiled_application() {
  auto app = mox_test::minimal_application();
  // The order of the outputs matters: the 8 bytes of logits come first in the device output, so
  // the cycle counters start at byte 8. Their 12 bytes are three 32-bit counters, since two steps
  // have three boundaries.
  app.outputs = {mox_test::binding("logits", {{0, 0x90000, 0, 8}}),
                 mox_test::binding("profile.cycles", {{0, 0x80000, 0, 12}})};
  mox_package::TileProfilePlan plan;
  plan.physical_tile = 0;
  auto first = mox_test::compute_step("matmul", 1, {{"m", "8"}});
  auto second = mox_test::exchange_step(2, 30, {{kSend, 0, 10}});
  // The local index follows the position of the step in the tile's plan, as in the longer plan
  // built further down.
  second.local_index = 1;
  plan.steps = {first, second};
  app.profile_tiles = {plan};
  return app;
}

// Encodes each counter as four bytes, least significant first, whatever the byte order of the
// host. 400 is 0x190 and becomes 90 01 00 00.
std::string counters(const std::vector<std::uint32_t>& values) {
  std::string bytes;
  for (const auto v : values) {
    for (int b = 0; b < 4; ++b) bytes += static_cast<char>(v >> (8 * b));
  }
  return bytes;
}

TEST(ProfileExtract, WritesTheReportWithTheDefaultClock) {
  TempDir dir;
  const auto app = profiled_application();
  mox_test::write_file(dir / "app.pkg", mox_test::encode_package(app));
  // The output is 8 bytes of logits, 12 of counters and 4 that belong to no binding, which gives
  // the 24 in deviceOutputBytes. The surplus at the end is accepted.
  mox_test::write_file(dir / "out.bin", std::string(8, 'x') + counters({100, 150, 400}) + "tail");
  const auto result = run_cli({"profile-extract", "app.pkg", "out.bin", "-o", "p.pb"}, in(dir));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "package=app.pkg deviceOutputBytes=24 tiles=1 profile=p.pb\n");
  const auto report = read_report(dir / "p.pb");
  EXPECT_EQ(report.clock_hz(), 1500000000U);
  ASSERT_EQ(report.tiles().size(), 1U);
  ASSERT_EQ(report.tiles()[0].samples.size(), 2U);
  // Neighbouring samples share a counter: 100, 150, 400 become 100..150 and 150..400. The step is
  // compared whole, so its exchange interval has to survive the trip through the package and the
  // report.
  EXPECT_EQ(report.tiles()[0].samples[1].step(), app.profile_tiles[0].steps[1]);
  EXPECT_EQ(report.tiles()[0].samples[1].start_cycle(), 150U);
  EXPECT_EQ(report.tiles()[0].samples[1].end_cycle(), 400U);

  // Writes to the same p.pb again, so this also shows that an existing report is replaced on
  // success.
  const auto clocked = run_cli(
      {"profile-extract", "app.pkg", "out.bin", "-o", "p.pb", "--clock-hz", "1000"}, in(dir));
  ASSERT_EQ(clocked.status, 0) << clocked.err;
  EXPECT_EQ(read_report(dir / "p.pb").clock_hz(), 1000U);
}

TEST(ProfileExtract, ExtractionFailureWritesNothing) {
  TempDir dir;
  mox_test::write_file(dir / "app.pkg", mox_test::encode_package(profiled_application()));
  // The counters need bytes 8 to 20, but the file ends after 8+8+3=19, one byte short of the third
  // counter.
  mox_test::write_file(dir / "out.bin", std::string(8, 'x') + counters({100, 150}) + "abc");
  // An earlier report is put in place so that the test would notice a failed run that truncates,
  // replaces or removes it.
  mox_test::write_file(dir / "p.pb", "previous");
  const auto result = run_cli({"profile-extract", "app.pkg", "out.bin", "-o", "p.pb"}, in(dir));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: invalid package: profile binding exceeds runtime output\n");
  EXPECT_EQ(mox_test::read_text(dir / "p.pb"), "previous");
}

TEST(ProfileExtract, FailedWriteLeavesNeitherAPartialFileNorATemporaryOne) {
  // A file-size limit makes the report's write fail part way.
  TempDir dir;
  auto app = profiled_application();
  auto& plan = app.profile_tiles[0];
  // The steps are expanded into a plain list, extended there and assigned back. As plan is a
  // reference into app, the assignment changes the package that is encoded below.
  auto steps = plan.steps.to_steps();
  for (std::uint32_t i = 2; i < 400; ++i) {
    // The distinct kernel names add to the size of the report, which has to exceed the 4096-byte
    // limit for the write to fail.
    auto step = mox_test::compute_step("kernel" + std::to_string(i), i);
    step.local_index = i;
    steps.push_back(step);
  }
  plan.steps = steps;
  // Slice and output must grow with the plan, or extraction would fail before anything is written.
  // 400 steps need 401 counters, which is 1604 bytes after the 8 bytes of logits.
  app.outputs[1].slices[0].size = 4 * (plan.steps.size() + 1);
  mox_test::write_file(dir / "app.pkg", mox_test::encode_package(app));
  // Every counter gets the same value, so the samples have zero length. That is enough here,
  // because the test is about writing the report and not about its cycles.
  mox_test::write_file(dir / "out.bin", std::string(8 + 4 * (plan.steps.size() + 1), '\1'));
  mox_test::write_file(dir / "p.pb", "previous");

  // The limit applies to this process too, so the input files are written before it is lowered.
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);  // inherited: writes fail EFBIG
  rlimit limited = previous;
  // Just the soft limit is lowered. An unprivileged process may raise it again up to the hard
  // limit, whereas a lowered hard limit could not be undone for the tests that follow.
  limited.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const auto result = run_cli({"profile-extract", "app.pkg", "out.bin", "-o", "p.pb"}, in(dir));
  ::setrlimit(RLIMIT_FSIZE, &previous);
  // Limit and signal action belong to the whole process, so both are put back before the checks,
  // where a failure or a later test could need to write a file.
  std::signal(SIGXFSZ, previous_handler);

  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("Error: Cap'n Proto error: ", 0), 0U) << result.err;
  EXPECT_EQ(mox_test::read_text(dir / "p.pb"), "previous");
  // The exact listing would expose a temporary file under any name.
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"app.pkg", "out.bin", "p.pb"}));
}

// --- profile-calibrate

TEST(ProfileCalibrate, WritesTheDatabaseWithoutATrailingNewline) {
  TempDir dir;
  // 9 cycles over 2 invocations are 4.5 per invocation, recorded as 5. The invocation count is
  // used up by that division and does not appear among the dimensions of the key.
  mox_test::write_profile(dir / "a.pb",
                          ProfileBuilder(1000)
                              .tile(0)
                              .sample(mox_test::compute_step("mm", 0, {{"invocations", "2"}}), 0, 9)
                              .build());
  // A profile without samples still counts in profiles=2 and adds no measurement. Its clock has to
  // equal that of a.pb, or the command would refuse the pair.
  mox_test::write_profile(dir / "b.pb", ProfileBuilder(1000).build());
  const auto result = run_cli(
      {"profile-calibrate", "a.pb", "b.pb", "-o", "db.json", "--build-id", "abc123"}, in(dir));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "profiles=2 measurements=1 output=db.json\n");
  // The raw string ends right at the closing brace, so a newline at the end of the file would fail
  // the comparison.
  EXPECT_EQ(mox_test::read_text(dir / "db.json"), R"({
  "schemaVersion": 1,
  "target": "mox21",
  "buildId": "abc123",
  "clockHz": 1000,
  "measurements": [
    {
      "key": {
        "kernel": "mm",
        "dimensions": {}
      },
      "samples": 1,
      "minimumCycles": 5,
      "medianCycles": 5,
      "p95Cycles": 5,
      "maximumCycles": 5
    }
  ]
})");
}

// The cases differ in context: a file that cannot be opened gives the bare system error, one that
// cannot be decoded is named in front of its cause, and clocks of 1000 and 2000 Hz are rejected
// after both files were read.
TEST(ProfileCalibrate, FailuresWriteNoDatabase) {
  TempDir dir;
  mox_test::write_profile(dir / "a.pb", ProfileBuilder(1000).build());
  mox_test::write_profile(dir / "other-clock.pb", ProfileBuilder(2000).build());
  // The explicit length is needed because the literal starts with a null byte. Without it the
  // string would be empty.
  mox_test::write_file(dir / "corrupt.pb", std::string("\0\0\0\0\x10\0\0\0", 8));
  struct Case {
    std::vector<std::string> profiles;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {{"a.pb", "missing.pb"}, "Error: No such file or directory (os error 2)\n"},
      {{"corrupt.pb", "a.pb"},
       "Error: reading corrupt.pb\n\nCaused by:\n    0: Cap'n Proto error: "},
      {{"a.pb", "other-clock.pb"}, "Error: profile clock frequencies differ\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"profile-calibrate"};
    args.insert(args.end(), c.profiles.begin(), c.profiles.end());
    args.insert(args.end(), {"-o", "db.json", "--build-id", "x"});
    const auto result = run_cli(args, in(dir));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind(c.error_start, 0), 0U) << result.err;
    // The directory is shared by all cases, so a database left by one of them would also show up
    // in the next.
    EXPECT_FALSE(std::filesystem::exists(dir / "db.json"));
  }
}

// --- profile-query

const auto kMatmul = mox_test::compute_step("mat\"mul", 1, {{"m", "8"}}, "layer/mm");

// Three samples on two tiles: the same kernel for 1000 and 600 cycles in phase 1/0, and an
// exchange of 500 in phase 2/1. The quote in the kernel name exercises the escaping, and at 1 MHz
// the span of 1500 cycles is 1.5 ms.
std::filesystem::path query_profile(const TempDir& dir) {
  const auto path = dir / "q.pb";
  auto exchange = mox_test::exchange_step(2, 10, {}, 1);
  exchange.operation = "layer/exchange";
  mox_test::write_profile(path, ProfileBuilder(1000000)
                                    .tile(3)
                                    .sample(kMatmul, 0, 1000)
                                    .sample(exchange, 1000, 1500)
                                    .tile(4)
                                    .sample(kMatmul, 0, 600)
                                    .build());
  return path;
}

// The kernel's ranges 0..1000 and 0..600 overlap, so its timeline is their union, 1000, while its
// work is their sum, 1600. With two durations p95 is the lower one, 600, so no interpolation takes
// place. The two sample lines leave out the shorter exchange.
TEST(ProfileQuery, PrintsSummaryGroupAndSampleLines) {
  TempDir dir;
  const auto result = run_cli({"profile-query", query_profile(dir).string(), "--samples", "2"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "tiles=2 matched=3/3 spanCycles=1500 spanMs=1.500000\n"
            "name=\"mat\\\"mul\" phases=1 tiles=2 samples=2 timelineCycles=1000 workCycles=1600 "
            "range=0..1000 p95=600 max=1000\n"
            "name=\"(no kernel)\" phases=1 tiles=1 samples=1 timelineCycles=500 workCycles=500 "
            "range=1000..1500 p95=500 max=500\n"
            "sample tile=3 range=0..1000 cycles=1000 phase=1/0 operation=\"layer/mm\" "
            "kernel=\"mat\\\"mul\"\n"
            "sample tile=4 range=0..600 cycles=600 phase=1/0 operation=\"layer/mm\" "
            "kernel=\"mat\\\"mul\"\n");
}

TEST(ProfileQuery, OptionsReachTheQuery) {
  TempDir dir;
  const auto path = query_profile(dir).string();
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> line_starts;
  };
  // A limit of 0 prints every group. Offset 700 lies in 0..1000 on tile 3 but after 0..600 on tile
  // 4, so one sample matches. Asking for the absent tile 9 is no error. Filters lower the matched
  // count while tiles=2 describes the whole profile.
  const std::vector<Case> cases = {
      {{"--limit", "0"}, {"tiles=2 matched=3/3 ", "name=\"mat\\\"mul\" ", "name=\"(no kernel)\" "}},
      {{"--limit", "1"}, {"tiles=2 matched=3/3 ", "name=\"mat\\\"mul\" "}},
      {{"--kind", "compute"}, {"tiles=2 matched=2/3 ", "name=\"mat\\\"mul\" "}},
      {{"--kind", "exchange", "--group-by", "phase"},
       {"tiles=2 matched=1/3 ", "name=\"phase 2/1\" "}},
      {{"--kernel", "nothing"}, {"tiles=2 matched=0/3 spanCycles=1500 "}},
      {{"--operation-contains", "exch", "--group-by", "operation"},
       {"tiles=2 matched=1/3 ", "name=\"layer/exchange\" "}},
      {{"--tile", "4", "--tile", "9", "--group-by", "tile"},
       {"tiles=2 matched=1/3 ", "name=\"tile 4\" "}},
      {{"--phase", "2", "--group-by", "kind"}, {"tiles=2 matched=1/3 ", "name=\"exchange\" "}},
      {{"--at-offset", "700", "--group-by", "tile"}, {"tiles=2 matched=1/3 ", "name=\"tile 3\" "}},
      {{"--sort-by", "name", "--group-by", "kind"},
       {"tiles=2 ", "name=\"compute\" ", "name=\"exchange\" "}},
      {{"--sort-by", "samples", "--group-by", "tile"},
       {"tiles=2 ", "name=\"tile 3\" ", "name=\"tile 4\" "}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"profile-query", path};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto result = run_cli(args);
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> lines;
    std::istringstream stream(result.out);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    // Must stop the test on a mismatch, since the loop below indexes both lists with the same i.
    ASSERT_EQ(lines.size(), c.line_starts.size()) << result.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind(c.line_starts[i], 0), 0U) << lines[i];
    }
  }
}

// The kernel filter matches nothing, so the span must come from the whole profile. By default each
// tile counts from its own first sample, giving 10 cycles for 0..10 and 20..30. With a shared
// clock the span is 0..30. At 1000 Hz one cycle is one millisecond.
TEST(ProfileQuery, SharedClockKeepsTheEntrySpan) {
  TempDir dir;
  mox_test::write_profile(
      dir / "p.pb",
      ProfileBuilder(1000).tile(0).sample(kMatmul, 0, 10).tile(1).sample(kMatmul, 20, 30).build());
  const auto cropped = run_cli({"profile-query", (dir / "p.pb").string(), "--kernel", "x"});
  EXPECT_EQ(cropped.out, "tiles=2 matched=0/2 spanCycles=10 spanMs=10.000000\n");
  const auto shared =
      run_cli({"profile-query", (dir / "p.pb").string(), "--kernel", "x", "--shared-clock"});
  EXPECT_EQ(shared.out, "tiles=2 matched=0/2 spanCycles=30 spanMs=30.000000\n");
}

// Without samples there is no first or last cycle to subtract, and the span is printed as zero.
// Asking for samples adds no line.
TEST(ProfileQuery, EmptyProfilePrintsOnlyTheSummaryWithAZeroSpan) {
  TempDir dir;
  mox_test::write_profile(dir / "p.pb", ProfileBuilder(1000).build());
  const auto result = run_cli({"profile-query", (dir / "p.pb").string(), "--samples", "5"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "tiles=0 matched=0/0 spanCycles=0 spanMs=0.000000\n");
}

TEST(ProfileQuery, JsonPrintsOnlyTheReportAndANewline) {
  TempDir dir;
  const auto result =
      run_cli({"profile-query", query_profile(dir).string(), "--json", "--limit", "1"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.rfind("{\n  \"clockHz\": 1000000,\n  \"tileCount\": 2,\n", 0), 0U)
      << result.out;
  EXPECT_NE(result.out.find("  \"profileSpanMs\": 1.5,\n  \"atOffset\": null,\n"),
            std::string::npos)
      << result.out;
  // This is the ratio of the one group kept by the limit, 1600 work cycles over a timeline of
  // 1000. The whole profile would give 2100/1500=1.4.
  EXPECT_NE(result.out.find("\"averageActiveTiles\": 1.6,"), std::string::npos) << result.out;
  EXPECT_TRUE(result.out.ends_with("\n  \"samples\": []\n}\n")) << result.out;
  mox_test::CliOptions logging;
  logging.environment = {{"MOX_LOG", "info"}, {"MOX_LOG_FORMAT", "json"}};
  const auto logged = run_cli({"profile-query", query_profile(dir).string(), "--json"}, logging);
  EXPECT_EQ(logged.out.rfind("{\n", 0), 0U);
  // Log records go to standard output as well, after the report. With logging on, the output is
  // therefore more than one JSON document.
  EXPECT_NE(logged.out.find("}\n{\"timestamp\":"), std::string::npos) << logged.out;
}

}  // namespace
