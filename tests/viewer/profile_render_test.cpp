// profile-render run as the real binary.
#include <gtest/gtest.h>

#include <filesystem>

#include "profile_builder.hpp"
#include "profile_document.hpp"
#include "profile_page.hpp"
#include "run_cli.hpp"

namespace {

using mox_test::ProfileBuilder;
using mox_test::run_cli;
using mox_test::TempDir;

TEST(ProfileRender, WritesThePageOfTheReportAsRead) {
  TempDir dir;
  const auto step = mox_test::compute_step("k", 1, {{"m", "1"}});
  // Tile 2 comes before tile 0, so the tiles are not in ascending order, and its two samples touch
  // at cycle 150.
  const auto report = ProfileBuilder()
                          .tile(2)
                          .sample(step, 100, 150)
                          .sample(step, 150, 170)
                          .tile(0)
                          .sample(step, 120, 130)
                          .build();
  mox_test::write_profile(dir / "p.pb", report);
  // Old content shows that the run replaces the file: leftover or appended text would break the
  // equality check below.
  mox_test::write_file(dir / "out.html", "previous");
  const auto result =
      run_cli({"profile-render", (dir / "p.pb").string(), "-o", (dir / "out.html").string()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "profile=" + (dir / "p.pb").string() +
                            " tiles=2 output=" + (dir / "out.html").string() + "\n");
  // The expected page is rendered in this process from the report in memory, so a value that
  // changes it and is lost in the file round trip fails here.
  EXPECT_EQ(mox_test::read_text(dir / "out.html"), mox_stack::render_profile_html(report));
  // Tile 2's samples count from its first cycle, 100: 100 to 150 gives start 0 and length 50, 150
  // to 170 gives start 50 and length 20.
  EXPECT_NE(mox_test::read_text(dir / "out.html").find("[[0,0,50,0],[0,50,20,0]]"),
            std::string::npos);
}

TEST(ProfileRender, BadInputEndsWithTheReadersErrorAndWritesNoPage) {
  TempDir dir;
  mox_test::write_file(dir / "garbage.pb", "not a message");
  mox_test::write_file(dir / "kept.html", "previous");
  struct Case {
    std::string input;
    std::string output;
    std::string error_start;
  };
  // The last case repeats the garbage input over an existing page, which would be lost if the
  // output were truncated before the input is parsed.
  for (const auto& c : std::vector<Case>{
           {"missing.pb", "new.html", "Error: No such file or directory (os error 2)\n"},
           {"garbage.pb", "new.html", "Error: Cap'n Proto error: "},
           {"garbage.pb", "kept.html", "Error: Cap'n Proto error: "},
       }) {
    const auto result = run_cli(
        {"profile-render", (dir / c.input).string(), "--output", (dir / c.output).string()});
    EXPECT_EQ(result.status, 1) << c.input;
    EXPECT_EQ(result.out, "") << c.input;
    // rfind with position 0 can match only at the start, so 0 means the error begins with the
    // expected text.
    EXPECT_EQ(result.err.rfind(c.error_start, 0), 0U) << result.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "new.html"));
  EXPECT_EQ(mox_test::read_text(dir / "kept.html"), "previous");
}

TEST(ProfileRender, OutputIntoAMissingFolderFails) {
  TempDir dir;
  // The input exists here, so the missing path in the error can only be the output's folder.
  mox_test::write_profile(dir / "p.pb", ProfileBuilder().build());
  const auto result =
      run_cli({"profile-render", (dir / "p.pb").string(), "-o", (dir / "no/such/p.html").string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: No such file or directory (os error 2)\n");
}

}  // namespace
