// The generated bash completion, driven in a real bash: the completion function is
// called with COMP_WORDS and COMP_CWORD set as the shell sets them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "help_text.hpp"
#include "run_cli.hpp"

namespace {

const std::string kScript = MOX_BINARY_DIR "/share/bash-completion/completions/mox-cli";

// The sorted completions of the last word of `words` (mox-cli first).
std::vector<std::string> complete(const std::vector<std::string>& words,
                                  const std::filesystem::path& cwd = {}) {
  // After -c and its script, bash takes the next word as $0, so the completion file is $1 and the
  // shift leaves just the words. For {"mox-cli", "profile-q"} COMP_CWORD is then 1, the index of
  // the last word. The && chain turns a failure to load the file or a failing completion function
  // into a nonzero status. The first two options keep the user's startup files out.
  std::vector<std::string> args{
      "--norc",
      "--noprofile",
      "-c",
      R"(source "$1" && shift && COMP_WORDS=("$@") && COMP_CWORD=$(( $# - 1 )) && _mox_cli &&
         printf '%s\n' "${COMPREPLY[@]}")",
      "bash",
      kScript};
  args.insert(args.end(), words.begin(), words.end());
  mox_test::CliOptions options;
  options.cwd = cwd;
  const auto result = mox_test::run_program("bash", args, options);
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::string> lines;
  std::istringstream text(result.out);
  for (std::string line; std::getline(text, line);) {
    // With an empty COMPREPLY, printf still prints its format once, so no completions arrive as
    // one blank line.
    if (!line.empty()) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// `completions` must be listed in byte order, as complete() sorts what it returns: "--to" comes
// before "-h" because "-" sorts before letters.
struct Case {
  std::vector<std::string> words;
  std::vector<std::string> completions;
};

class BashCompletionTest : public testing::TestWithParam<Case> {};

// The directory holds exactly these three names, so "pro" has to find both a file and a directory,
// and "o" only other.txt.
TEST_P(BashCompletionTest, Completes) {
  mox_test::TempDir dir;
  mox_test::write_file(dir / "profile.pb", "");
  std::filesystem::create_directory(dir / "programs");
  mox_test::write_file(dir / "other.txt", "");
  EXPECT_EQ(complete(GetParam().words, dir.path()), GetParam().completions);
}

// The lone "=" is a word because bash splits the command line there, so --sort-by=w reaches the
// function as three words. The cases that expect nothing use prefixes such as "o" and "pro", which
// do match names in the directory, so falling back to file names would show.
INSTANTIATE_TEST_SUITE_P(
    Words, BashCompletionTest,
    testing::Values(Case{{"mox-cli", "profile-q"}, {"profile-query"}},
                    Case{{"mox-cli", "load", "--dev"}, {"--device"}},
                    Case{{"mox-cli", "--v"}, {"--version"}},
                    Case{{"mox-cli", "help", "profile-ex"}, {"profile-export", "profile-extract"}},
                    Case{{"mox-cli", "profile-export", "p.pb", "-"},
                         {"--from", "--help", "--output", "--tiles", "--to", "-h", "-o"}},
                    // Paths complete to file names, enumerated options to their values.
                    Case{{"mox-cli", "profile-export", "pro"}, {"profile.pb", "programs"}},
                    Case{{"mox-cli", "profile-export", "x.pb", "-o", "o"}, {"other.txt"}},
                    Case{{"mox-cli", "kernel-compile", "k.c", "--sdk", "pr"},
                         {"profile.pb", "programs"}},
                    Case{{"mox-cli", "profile-query", "p.pb", "--group-by", ""},
                         {"kernel", "kind", "operation", "phase", "tile"}},
                    Case{{"mox-cli", "profile-query", "--kind", "s"}, {"synchronization"}},
                    Case{{"mox-cli", "profile-query", "--sort-by", "=", "w"}, {"work-cycles"}},
                    // Free values and compiler flags get nothing.
                    Case{{"mox-cli", "object-link", "a.o", "--base", ""}, {}},
                    Case{{"mox-cli", "host-run", "--output", "o"}, {}},
                    Case{{"mox-cli", "kernel-compile", "k.c", "--", "pro"}, {}}));

TEST(BashCompletion, OffersEverySubcommandAndOptionOfTheHelp) {
  const auto subcommands = mox_test::subcommands_in_help();
  // Without a lower bound, a help text that yielded no subcommands would let the loop below pass
  // without checking anything.
  ASSERT_GE(subcommands.size(), 14U);
  auto sorted = subcommands;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(complete({"mox-cli", ""}), sorted);
  for (const auto& subcommand : subcommands) {
    std::vector<std::string> options;
    for (const auto& argument : mox_test::arguments_in_help(subcommand)) {
      // The help lists positional arguments too, which "-" must not offer.
      if (argument.starts_with("-")) options.push_back(argument);
    }
    std::sort(options.begin(), options.end());
    // Comparing whole lists catches an option missing from the completion as well as one the help
    // does not know.
    EXPECT_EQ(complete({"mox-cli", subcommand, "-"}), options) << subcommand;
  }
}

}  // namespace
