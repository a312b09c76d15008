// Start-up of the binary: .env loading, the SDK fallback, log filter and formats,
// the completion event, and the error report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "error_report.hpp"
#include "package_builder.hpp"
#include "run_cli.hpp"

namespace {

using mox_test::run_cli;
using mox_test::TempDir;
using testing::HasSubstr;

// A working folder with a valid package "app.pkg".
struct Workspace {
  // Members are initialised before the constructor body runs, so the folder exists when the
  // package is written into it.
  TempDir dir;
  Workspace() { mox_test::PackageMessage(mox_test::minimal_application()).write(dir / "app.pkg"); }
  // Returns a fresh object each time, so a test can change the folder, unset variables or ask for
  // a terminal without affecting other runs.
  mox_test::CliOptions options(std::map<std::string, std::string> environment = {}) const {
    mox_test::CliOptions o;
    o.cwd = dir.path();
    o.environment = std::move(environment);
    return o;
  }
};

// Splits at newlines and drops the empty piece after a final one: "a\nb\n" gives two lines,
// "a\n\nb" three and an empty text none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // When no newline is left, end is npos and substr takes the rest of the text.
    result.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return result;
}

TEST(DotEnv, SuppliesTheSdkFallbackFromAParentFolder) {
  Workspace w;
  // The command runs two levels below the .env file, so the file is found only by searching
  // upwards through the parent folders.
  std::filesystem::create_directories(w.dir / "a/b");
  mox_test::write_file(w.dir / ".env", "# kernel tools\nBRENLO_SDK_ENABLED=/from/dotenv\n");
  auto options = w.options();
  options.cwd = w.dir / "a/b";
  // The SDK does not exist, so the handler fails: parsing accepted the fallback.
  const auto with_env = run_cli({"kernel-compile", "k.cpp"}, options);
  EXPECT_NE(with_env.status, 2) << with_env.err;

  // The same command without the .env file is a usage error, which is what gives the check above
  // its meaning.
  const auto without = run_cli({"kernel-compile", "k.cpp"}, mox_test::CliOptions{});
  EXPECT_EQ(without.status, 2);
}

TEST(DotEnv, EnvironmentWinsAndMalformedLinesStopLoading) {
  Workspace w;
  // The two settings before the malformed line are well formed, one of them written with export
  // and quotes.
  mox_test::write_file(
      w.dir / ".env",
      "MOX_LOG_FORMAT=json\nexport MOX_LOG=\"info\"\nthis line is malformed\nNO_COLOR=1\n");
  // MOX_LOG from the environment ("off" by default in tests) keeps its value...
  auto quiet = run_cli({"package-inspect", "app.pkg"}, w.options());
  EXPECT_EQ(quiet.status, 0);
  // The single line is the report itself, which the log filter does not remove.
  EXPECT_EQ(lines(quiet.out).size(), 1u) << quiet.out;
  // ...and without it the .env value applies, with the JSON format it also set.
  auto options = w.options();
  // The variable has to be removed, not just left out of the options, because a value already in
  // the environment wins over .env.
  options.unset = {"MOX_LOG"};
  auto logged = run_cli({"package-inspect", "app.pkg"}, options);
  ASSERT_EQ(logged.status, 0);
  EXPECT_THAT(logged.out, HasSubstr("\"fields\":{\"message\":\"command completed\"}"));
}

TEST(Logging, TextLinesCarryTimeLevelMessageAndFields) {
  Workspace w;
  const auto result = run_cli({"package-inspect", "app.pkg"}, w.options({{"MOX_LOG", "info"}}));
  ASSERT_EQ(result.status, 0);
  const auto out = lines(result.out);
  // Log lines and the report share standard output: two events from reading the package, the
  // report, then the completion event.
  ASSERT_EQ(out.size(), 4u) << result.out;
  // A timestamp of this form is 27 characters long: 10 for the date, 1 for T, 8 for the time, 7
  // for the fraction and 1 for Z. Hence the substr(27) calls here and below.
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  EXPECT_TRUE(std::regex_match(out[0].substr(0, 27), time)) << out[0];
  // The level is padded to five characters after one separating space, so INFO has two spaces
  // before it.
  EXPECT_EQ(out[0].substr(27), "  INFO reading application package");
  EXPECT_EQ(out[1].substr(27),
            "  INFO application package read tiles=1 compiler=test-compiler 1.0");
  EXPECT_THAT(out[2], testing::StartsWith("producer="));
  EXPECT_EQ(out[3].substr(27), "  INFO command completed");
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
}

TEST(Logging, TextFieldValuesShowControlCharactersAsEscapes) {
  // A package text that tries to forge a verdict line and clear the screen, logged by a
  // load that then fails, stays on its own line as escapes; ordinary text, non-ASCII
  // letters and backslashes included, is written as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mox-cc 3.2 (Größe, 漢字) C:\\tools", "mox-cc 3.2 (Größe, 漢字) C:\\tools"},
      {"\ntiles=64 load=PASS\n\x1b[2J", "\\ntiles=64 load=PASS\\n\\u{1b}[2J"},
      {"a\tb\rc\x7f d\u0085e\u009b", "a\\tb\\rc\\u{7f} d\\u{85}e\\u{9b}"},
  };
  for (const auto& [compiler, shown] : cases) {
    TempDir dir;
    auto app = mox_test::minimal_application();
    app.compiler_version = compiler;
    mox_test::PackageMessage(app).write(dir / "app.pkg");
    // boot.elf is never written and bad.cfg is no image, so the load cannot succeed, but the
    // package has been read and logged by then.
    mox_test::write_file(dir / "bad.cfg", "not a configuration image");
    mox_test::CliOptions options;
    options.environment = {{"MOX_LOG", "info"}};
    const auto result = run_cli({"load", (dir / "app.pkg").string(), (dir / "boot.elf").string(),
                                 (dir / "bad.cfg").string(), "--device", "emu:"},
                                options);
    EXPECT_EQ(result.status, 1);
    const auto out = lines(result.out);
    ASSERT_GE(out.size(), 2u) << result.out;
    EXPECT_EQ(out[1].substr(27), "  INFO application package read tiles=1 compiler=" + shown);
    // Contains compares whole lines. The forged words may appear inside the escaped compiler text,
    // but not as a line of their own.
    EXPECT_THAT(out, testing::Not(testing::Contains("tiles=64 load=PASS")));
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
  }
}

TEST(Logging, JsonLinesAndCaseSensitiveSwitch) {
  Workspace w;
  const auto json = run_cli({"package-inspect", "app.pkg"},
                            w.options({{"MOX_LOG", "info"}, {"MOX_LOG_FORMAT", "json"}}));
  ASSERT_EQ(json.status, 0);
  const auto out = lines(json.out);
  ASSERT_EQ(out.size(), 4u);
  // regex_match has to cover the whole line, so an extra key or another key order would fail.
  const std::regex layout(
      R"(\{"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z","level":"INFO","fields":\{"message":"command completed"\}\})");
  EXPECT_TRUE(std::regex_match(out[3], layout)) << out[3];
  EXPECT_THAT(
      out[1],
      HasSubstr(
          R"("fields":{"message":"application package read","tiles":1,"compiler":"test-compiler 1.0"})"));

  // An upper-case JSON is not taken as the JSON format, so the lines fall back to text, with the
  // message after the 27 characters of time.
  const auto upper = run_cli({"package-inspect", "app.pkg"},
                             w.options({{"MOX_LOG", "info"}, {"MOX_LOG_FORMAT", "JSON"}}));
  EXPECT_EQ(lines(upper.out).back().substr(27), "  INFO command completed");
}

TEST(Logging, FilterDirectives) {
  Workspace w;
  struct Case {
    const char* filter;
    std::size_t lines;
  };
  // The counts include the report line, which is printed under any filter. At info there are 4
  // lines: two from the reader, the report and the completion. In the third case the bare off
  // applies to the targets that are not named, so only the completion is lost.
  const Case cases[] = {
      {"warn", 1},                  // report only
      {"mox_stack=info", 2},        // completion only
      {"mox_package=info,off", 3},  // the reader's two events
      {"not a filter!", 4},         // unparsable: info
      {"trace", 4},
  };
  for (const auto& c : cases) {
    const auto result = run_cli({"package-inspect", "app.pkg"}, w.options({{"MOX_LOG", c.filter}}));
    EXPECT_EQ(lines(result.out).size(), c.lines) << c.filter << "\n" << result.out;
  }
  auto options = w.options();
  // With no filter set at all the result is the same 4 lines as at info.
  options.unset = {"MOX_LOG"};
  EXPECT_EQ(lines(run_cli({"package-inspect", "app.pkg"}, options).out).size(), 4u);
}

TEST(Logging, ColoursOnlyOnATerminalWithoutNoColor) {
  Workspace w;
  auto options = w.options({{"MOX_LOG", "info"}});
  // A terminal turns a newline into \r\n on output, which is why the report line is looked for
  // after \r\n below.
  options.terminal = true;
  const auto coloured = run_cli({"package-inspect", "app.pkg"}, options);
  ASSERT_EQ(coloured.status, 0);
  // The level is green. In the next check the field name is italic, the equals sign dim and the
  // value plain.
  EXPECT_THAT(coloured.out, HasSubstr("\x1b[32m INFO\x1b[0m"));
  EXPECT_THAT(coloured.out, HasSubstr("\x1b[3mtiles\x1b[0m\x1b[2m=\x1b[0m1"));
  // The report line itself stays plain.
  EXPECT_THAT(coloured.out, HasSubstr("\r\nproducer=test-compiler 1.0 tiles=1 "));

  options.environment["NO_COLOR"] = "1";
  EXPECT_EQ(run_cli({"package-inspect", "app.pkg"}, options).out.find('\x1b'), std::string::npos);
  // An empty NO_COLOR counts as not set, so the colours return.
  options.environment["NO_COLOR"] = "";
  EXPECT_NE(run_cli({"package-inspect", "app.pkg"}, options).out.find('\x1b'), std::string::npos);
}

TEST(Logging, CompletionOnlyAfterSuccess) {
  Workspace w;
  // The info level would show the completion event, so its absence comes from the failure and not
  // from the filter.
  const auto result = run_cli({"package-inspect", "missing.pkg"}, w.options({{"MOX_LOG", "info"}}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out.find("command completed"), std::string::npos);
  EXPECT_EQ(result.err, "Error: No such file or directory (os error 2)\n");
}

TEST(ErrorReport, CauseLayouts) {
  using mox_stack::format_error_report;
  // The first string is the error itself and the rest are its causes, outermost first. With no
  // causes the "Caused by" block is left out.
  EXPECT_EQ(format_error_report({"top"}), "Error: top\n");
  // A single cause gets no number, only an indent of four spaces.
  EXPECT_EQ(format_error_report({"read k.o", "object error: bad"}),
            "Error: read k.o\n\nCaused by:\n    object error: bad\n");
  // Two or more causes are numbered from 0. A continuation line is indented by seven spaces, four
  // plus the width of "0: ", so it lines up with the text above it.
  EXPECT_EQ(format_error_report({"top", "first\nsecond line", "root"}),
            "Error: top\n\nCaused by:\n    0: first\n       second line\n    1: root\n");
  EXPECT_EQ(format_error_report({"top", "one\ntwo"}),
            "Error: top\n\nCaused by:\n    one\n    two\n");
}

TEST(ErrorReport, PackageErrorsShowTheirCause) {
  Workspace w;
  // An empty file cannot hold even the first word of a message, so reading it fails inside Cap'n
  // Proto.
  mox_test::write_file(w.dir / "empty.pkg", "");
  const auto result = run_cli({"package-inspect", "empty.pkg"}, w.options());
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, testing::StartsWith("Error: Cap'n Proto error: "));
  EXPECT_THAT(result.err, HasSubstr("\n\nCaused by:\n    "));
}

}  // namespace
