/*
 * Runs the program with --help and picks the listed names out of its output. The text is cut into
 * sections by heading, the first word of an entry is taken, and for arguments that word is split
 * at commas. Headings are compared with case, so both spellings are passed.
 */
#include "help_text.hpp"

#include <sstream>
#include <stdexcept>

#include "run_cli.hpp"

namespace mox_test {
namespace {

// The first word of every entry of the sections whose heading starts with one of
// `headings` ("Options:"), each entry being a line indented by two spaces.
std::vector<std::string> entry_words(const std::string& help,
                                     const std::vector<std::string>& headings) {
  std::vector<std::string> words;
  std::istringstream lines(help);
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    // An unindented line starts a new section, so an unwanted heading ends a wanted one. Blank
    // lines leave the state alone.
    if (!line.empty() && line.front() != ' ') {
      inside = false;
      for (const auto& heading : headings) inside = inside || line.starts_with(heading);
      continue;
    }
    if (inside && line.starts_with("  ") && line.size() > 2 && line[2] != ' ') {
      // If no space follows the word, find gives npos and substr takes the rest of the line.
      words.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  return words;
}

std::string help_of(const std::vector<std::string>& args) {
  const auto result = run_cli(args);
  // Throwing keeps a failed run from passing for an empty list.
  if (result.status != 0) throw std::runtime_error("help failed: " + result.err);
  return result.out;
}

}  // namespace

std::vector<std::string> subcommands_in_help() {
  return entry_words(help_of({"--help"}), {"Subcommands:", "SUBCOMMANDS:"});
}

std::vector<std::string> arguments_in_help(const std::string& subcommand) {
  std::vector<std::string> names;
  for (const auto& word : entry_words(help_of({subcommand, "--help"}),
                                      {"Options:", "OPTIONS:", "Positionals:", "POSITIONALS:"})) {
    // "-o,--output" gives "-o" and "--output"; a word without a comma stays whole.
    std::istringstream parts(word);
    for (std::string name; std::getline(parts, name, ',');) names.push_back(name);
  }
  return names;
}

}  // namespace mox_test
