/*
 * Turns the command model into the text of a bash script. The script finds the subcommand among
 * the words typed so far, then uses the previous word to decide whether an option's value, an
 * option name or a positional is being completed. The text is built in order: a fixed head with
 * the shell helpers, one case branch per subcommand, and a tail that closes the function and
 * registers it.
 */
#include "bash_completion.hpp"

#include <fmt/format.h>

#include <iterator>

namespace mox_stack {
namespace {

// The result lands inside single quotes and is split again by compgen -W, so a word must contain
// neither spaces nor single quotes.
std::string joined(const std::vector<std::string>& words) {
  return fmt::format("{}", fmt::join(words, " "));
}

std::string option_names(const std::vector<ArgumentModel>& arguments) {
  std::vector<std::string> names;
  for (const auto& argument : arguments)
    names.insert(names.end(), argument.names.begin(), argument.names.end());
  return joined(names);
}

// The shell commands that complete a value of `argument` in $cur.
std::string value_completion(const ArgumentModel& argument, const std::string& subcommands) {
  switch (argument.completion) {
    case ValueCompletion::Files:
      return "_mox_cli_files";
    case ValueCompletion::Choices:
      return fmt::format("_mox_cli_words '{}'", joined(argument.choices));
    case ValueCompletion::Subcommands:
      return fmt::format("_mox_cli_words '{}'", subcommands);
    case ValueCompletion::None:
      break;
  }
  // The shell's no-op: it offers nothing, yet fills a place where bash's syntax demands a command.
  return ":";
}

}  // namespace

std::string bash_completion(const CommandModel& model) {
  std::vector<std::string> names;
  for (const auto& sub : model.subcommands) names.push_back(sub.name);
  const std::string subcommands = joined(names);

  // Doubled braces come out as single ones; only the two '{}' are filled. The helpers see $cur
  // because bash locals are visible to called functions. With "--base=0x" split into three words,
  // prev is "=" and is moved back to "--base"; with "--base=" cur is "=" and is emptied.
  std::string script =
      fmt::format(R"(# bash completion for mox-cli, generated from its command definitions.

_mox_cli_words() {{
  mapfile -t COMPREPLY < <(compgen -W "$1" -- "$cur")
}}

_mox_cli_files() {{
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}}

_mox_cli() {{
  local cur=${{COMP_WORDS[COMP_CWORD]}} prev="" sub="" i
  COMPREPLY=()
  (( COMP_CWORD > 0 )) && prev=${{COMP_WORDS[COMP_CWORD-1]}}
  # "--option=value" split at "=" by the shell's word breaks
  if [[ $cur == "=" ]]; then
    cur=""
  elif [[ $prev == "=" ]] && (( COMP_CWORD > 1 )); then
    prev=${{COMP_WORDS[COMP_CWORD-2]}}
  fi
  for (( i = 1; i < COMP_CWORD; i++ )); do
    case ${{COMP_WORDS[i]}} in
      -*) ;;
      *) sub=${{COMP_WORDS[i]}}; break ;;
    esac
  done
  # Words after "--" are passed on unparsed.
  for (( i++; i < COMP_CWORD; i++ )); do
    [[ ${{COMP_WORDS[i]}} == -- ]] && return 0
  done
  case $sub in
    "")
      if [[ $cur == -* ]]; then _mox_cli_words '{}'; else _mox_cli_words '{}'; fi
      ;;
)",
                  option_names(model.options), subcommands);

  for (const auto& sub : model.subcommands) {
    fmt::format_to(std::back_inserter(script), "    {})\n      case $prev in\n", sub.name);
    std::string positional = ":";
    for (const auto& argument : sub.arguments) {
      if (argument.names.empty()) {
        // The script does not count positionals, so the last one with a completion serves them
        // all; one without leaves an earlier choice in place.
        if (argument.completion != ValueCompletion::None) {
          positional = value_completion(argument, subcommands);
        }
        continue;
      }
      // A flag takes no value, so the word after it is completed like any other.
      if (argument.value_name.empty()) continue;
      // Names become one pattern, such as -o|--output. The return keeps a value without candidates
      // from falling through to the positional's completion.
      fmt::format_to(std::back_inserter(script), "        {}) {}; return 0 ;;\n",
                     fmt::join(argument.names, "|"), value_completion(argument, subcommands));
    }
    fmt::format_to(std::back_inserter(script),
                   "      esac\n"
                   "      if [[ $cur == -* ]]; then _mox_cli_words '{}'; else {}; fi\n"
                   "      ;;\n",
                   option_names(sub.arguments), positional);
  }
  // Appended without formatting, so the brace is single here.
  script += "  esac\n  return 0\n}\n\ncomplete -F _mox_cli mox-cli\n";
  return script;
}

}  // namespace mox_stack
