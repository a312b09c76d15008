// package-inspect: summary, binding and tile lines, and its failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "package_builder.hpp"
#include "run_cli.hpp"

namespace {

using mox_test::binding;
using mox_test::run_cli;
using mox_test::segment;
using mox_test::tile;

struct Inspect {
  mox_test::TempDir dir;
  mox_test::CliResult run(const mox_package::Application& app,
                          std::vector<std::string> options = {}) {
    const auto path = dir / "app.pkg";
    mox_test::PackageMessage(app).write(path);
    options.insert(options.begin(), {"package-inspect", path.string()});
    return run_cli(options);
  }
};

mox_package::Application sample() {
  auto app = mox_test::minimal_application();
  app.compiler_version = "mc 2.1 (build \"7\")";
  app.tiles = {tile(4, {segment(0x4c000, 0x100, std::string(16, 'a'), 0),
                        segment(0x50000, 8, "12345678", 5)}),
               tile(2, {segment(0x4c000, 0x10, "xy")})};
  app.tiles[0].entry_point = 0x4c000;
  app.tiles[0].command_address = 0x4c0f0;
  app.tiles[0].diagnostic_address = 0;
  app.inputs = {binding("in \"q\" \\ \t\x01 é", {{4, 0x4c000, 0, 4}}, "f\"16", {1, 28, 28})};
  app.outputs = {binding("out", {{4, 0x4c000, 0, 4}, {2, 0x4c000, 4, 4}}, "f32", {10})};
  app.weights = {binding("w", {}, "i8", {})};
  app.entry_points = {{"main", 1, 0}, {"aux", 2, 1}};
  app.host_exchange.pages = {{0, 64}};
  mox_package::HostCall call;
  call.name = "infer";
  app.host_exchange.calls = {call};
  return app;
}

TEST(PackageInspect, SummaryCountsStoredBytesNotMemorySize) {
  Inspect inspect;
  const auto result = inspect.run(sample());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(
      result.out,
      "producer=mc 2.1 (build \"7\") tiles=2 storedBytes=26 inputs=1 outputs=1 weights=1 entries=2 "
      "calls=1\n");
}

TEST(PackageInspect, BindingsThenTileInThatOrder) {
  Inspect inspect;
  const auto result = inspect.run(sample(), {"--tile", "4", "--bindings"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "producer=mc 2.1 (build \"7\") tiles=2 storedBytes=26 inputs=1 outputs=1 weights=1 "
            "entries=2 calls=1\n"
            "binding kind=input name=\"in \\\"q\\\" \\\\ \\t\\u{1} é\" dtype=f\"16 shape=[1, 28, "
            "28] slices=1\n"
            "binding kind=output name=\"out\" dtype=f32 shape=[10] slices=2\n"
            "binding kind=weight name=\"w\" dtype=i8 shape=[] slices=0\n"
            "tile=4 entry=0x4c000 command=0x4c0f0 diagnostic=0x0 segments=2\n"
            "segment address=0x4c000 memorySize=256 dataBytes=16 flags=0x0\n"
            "segment address=0x50000 memorySize=8 dataBytes=8 flags=0x5\n");
}

TEST(PackageInspect, BindingsFlagWithoutBindingsPrintsOnlyTheSummary) {
  Inspect inspect;
  const auto result = inspect.run(mox_test::minimal_application(), {"--bindings"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "producer=test-compiler 1.0 tiles=1 storedBytes=16 inputs=0 outputs=0 weights=0 "
            "entries=0 calls=0\n");
}

TEST(PackageInspect, MissingTileFailsAfterTheLinesAlreadyPrinted) {
  Inspect inspect;
  const auto result = inspect.run(sample(), {"--bindings", "--tile", "7"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 4);
  EXPECT_EQ(result.err, "Error: package has no physical tile 7\n");
}

TEST(PackageInspect, QuotingEscapesNonPrintableCharacters) {
  auto app = mox_test::minimal_application();
  app.inputs = {binding(std::string("a\0b\r\n\u00a0\u200b\u0301'", 13))};
  Inspect inspect;
  const auto result = inspect.run(app, {"--bindings"});
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.out, testing::HasSubstr("name=\"a\\0b\\r\\n\\u{a0}\\u{200b}\u0301'\" "));
}

// The producer stays unquoted: printable text, quotes and non-ASCII letters byte for
// byte, control characters (C0, DEL, C1) as the log fields write them.
TEST(PackageInspect, ProducerKeepsPrintableTextAndEscapesControlCharacters) {
  const struct {
    std::string version;
    std::string printed;
  } cases[] = {
      {"mc 2.1 (build \"7\") \\ 'x'", "mc 2.1 (build \"7\") \\ 'x'"},
      {"compilateur 3.0 été  ​́", "compilateur 3.0 été  ​́"},
      {"mc\x1b[2J\x1b]0;title\x07", "mc\\u{1b}[2J\\u{1b}]0;title\\u{7}"},
      {"mc 1\ntiles=99 forged\r", "mc 1\\ntiles=99 forged\\r"},
      {"a\tb\x7f31m", "a\\tb\\u{7f}\\u{85}\\u{9b}31m"},
      {std::string("nul\0!", 5), "nul\\u{0}!"},
  };
  for (const auto& c : cases) {
    auto app = mox_test::minimal_application();
    app.compiler_version = c.version;
    Inspect inspect;
    const auto result = inspect.run(app);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "producer=" + c.printed +
                              " tiles=1 storedBytes=16 inputs=0 outputs=0 weights=0 entries=0 "
                              "calls=0\n");
  }
}

TEST(PackageInspect, InvalidPackagesFailWithTheReaderError) {
  auto app = mox_test::minimal_application();
  app.tiles.push_back(app.tiles[0]);
  Inspect inspect;
  const auto result = inspect.run(app);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: invalid package: duplicate physical tile 0\n");

  const auto missing = run_cli({"package-inspect", (inspect.dir / "nope").string()});
  EXPECT_EQ(missing.err, "Error: No such file or directory (os error 2)\n");
}

}  // namespace
