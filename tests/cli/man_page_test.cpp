// The manual page mox-cli(1), as the build converts it: it renders without a single
// warning and describes every subcommand and argument the program's help lists.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "help_text.hpp"
#include "run_cli.hpp"

namespace {

const std::string kPage = MOX_BINARY_DIR "/share/man/man1/mox-cli.1";

TEST(ManPage, RendersWithoutWarnings) {
  for (const char* device : {"-Tutf8", "-Tascii"}) {
    const auto result = mox_test::run_program("groff", {"-man", "-ww", "-z", device, kPage});
    EXPECT_EQ(result.status, 0) << device;
    EXPECT_EQ(result.err, "") << device;
  }
}

// The rendered page cut into the entries of its subcommands: an entry starts with a
// line indented by seven spaces whose first word is a subcommand name, and runs to
// the next such line or the next section heading.
std::map<std::string, std::string> subcommand_entries(const std::string& page,
                                                      const std::vector<std::string>& names) {
  std::map<std::string, std::string> entries;
  std::string* current = nullptr;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.front() != ' ') current = nullptr;  // a section heading
    if (line.starts_with("       ") && line.size() > 7 && line[7] != ' ') {
      const std::string word = line.substr(7, line.find(' ', 7) - 7);
      if (std::find(names.begin(), names.end(), word) != names.end()) current = &entries[word];
    }
    if (current != nullptr) current->append(line).append("\n");
  }
  return entries;
}

TEST(ManPage, DescribesEverySubcommandAndArgumentOfTheHelp) {
  const auto rendered = mox_test::run_program("groff", {"-man", "-Tascii", "-P-cbou", kPage});
  ASSERT_EQ(rendered.status, 0) << rendered.err;
  const auto subcommands = mox_test::subcommands_in_help();
  ASSERT_GE(subcommands.size(), 14U);
  const auto entries = subcommand_entries(rendered.out, subcommands);
  for (const auto& subcommand : subcommands) {
    ASSERT_TRUE(entries.contains(subcommand)) << subcommand << " has no entry";
    const std::string& entry = entries.at(subcommand);
    for (const auto& argument : mox_test::arguments_in_help(subcommand)) {
      if (argument == "-h" || argument == "--help") continue;  // a global option
      // A whole word: "--tile" is not found inside "--tiles".
      const std::regex word("(^|[^-A-Za-z0-9_])" +
                            std::regex_replace(argument, std::regex("-"), "\\-") +
                            "($|[^-A-Za-z0-9_])");
      EXPECT_TRUE(std::regex_search(entry, word)) << subcommand << " " << argument << "\n" << entry;
    }
  }
  for (const char* global : {"-h, --help", "-V, --version", "MOX_LOG", "MOX_LOG_FORMAT", "NO_COLOR",
                             "BRENLO_SDK_ENABLED", ".env", "EXIT STATUS", "emu:", ".tmp-"}) {
    EXPECT_NE(rendered.out.find(global), std::string::npos) << global;
  }
}

}  // namespace
