#include "command_line.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <vector>

#include "value_parsers.hpp"

namespace mox_stack {

// A subcommand's words after "--": the list they fill, the positional before it,
// and what the words are.
struct AfterSeparator {
  const std::vector<std::string>* words = nullptr;
  std::string positional_before;
  std::string what;
};

struct Definer::Target {
  CLI::App* sub;
  // Value completion of each option bound to a field.
  std::map<const CLI::Option*, ArgumentModel>& completions;
  AfterSeparator& after_separator;
  std::string last_positional;
};

Definer::Argument& Definer::Argument::value_name(const std::string& name) {
  option_->type_name(name);
  return *this;
}

Definer::Argument& Definer::Argument::required() {
  option_->required();
  return *this;
}

Definer::Argument& Definer::Argument::shown_default(const std::string& text) {
  option_->default_str(text);
  return *this;
}

Definer::Argument& Definer::Argument::description(const std::string& text) {
  option_->description(text);
  return *this;
}

Definer::Argument& Definer::Argument::environment(const std::string& name) {
  option_->envname(name);
  return *this;
}

Definer::Argument Definer::add(const std::string& name, Assign assign, std::function<void()> clear,
                               ArgumentModel completion) {
  auto convert = [name, assign = std::move(assign)](const std::string& text) {
    try {
      assign(text);
    } catch (const std::invalid_argument& error) {
      throw CLI::ValidationError(name, "invalid value '" + text + "': " + error.what());
    }
  };
  CLI::Option* option = nullptr;
  if (clear) {
    option = target_.sub->add_option_function<std::vector<std::string>>(
        name, [convert, clear](const std::vector<std::string>& texts) {
          clear();
          for (const auto& text : texts) convert(text);
        });
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    if (option->get_positional()) {
      // One or more values.
      option->expected(1, -1);
    } else {
      // One value per occurrence.
      option->expected(1)->allow_extra_args(false);
    }
  } else {
    option = target_.sub->add_option_function<std::string>(name, convert);
  }
  if (option->get_positional()) {
    option->type_name("")->required();
    target_.last_positional = name;
  }
  target_.completions[option] = std::move(completion);
  return Argument(option);
}

void Definer::flag(const std::string& name, bool& field, const std::string& description) {
  target_.sub->add_flag(name, field, description);
}

void Definer::after_separator(const std::string& name, std::vector<std::string>& field,
                              const std::string& what) {
  target_.after_separator = {&field, target_.last_positional, what};
  add(
      name, [&field](const std::string& text) { field.push_back(text); },
      [&field] { field.clear(); }, ArgumentModel{})
      .option_->required(false);
}

namespace {

struct Parser {
  CLI::App app{"Low-level Tarnwell MOX tools", kProgramName};

  struct Chosen {
    CLI::App* sub;
    std::size_t index;  // of its argument struct in `commands`
    AfterSeparator after_separator;
  };
  // The argument structs parsed into, one per subcommand, in place while parsing.
  std::vector<Command> commands;
  std::vector<Chosen> subs;
  std::vector<std::string> help_topic;
  CLI::App* help = nullptr;
  std::map<const CLI::Option*, ArgumentModel> completions;

  // Every subcommand, or (given `named`) only those whose names are among these words.
  explicit Parser(const std::vector<std::string>* named = nullptr) {
    app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kProgramVersion);
    app.require_subcommand(1);
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    const auto wanted = [named](std::string_view name) {
      return named == nullptr || std::find(named->begin(), named->end(), name) != named->end();
    };

    const auto definitions = subcommands();
    commands.resize(definitions.size());
    subs.reserve(definitions.size());
    for (std::size_t i = 0; i < definitions.size(); ++i) {
      const Subcommand& definition = definitions[i];
      if (!wanted(definition.name)) continue;
      Chosen& chosen = subs.emplace_back(Chosen{
          app.add_subcommand(std::string(definition.name), std::string(definition.about)), i, {}});
      Definer::Target target{chosen.sub, completions, chosen.after_separator, {}};
      Definer definer(target);
      definition.define(definer, commands[i]);
    }

    if (!wanted("help")) return;
    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    auto* topic = help->add_option("COMMAND", help_topic)->expected(0, 1);
    completions[topic].completion = ValueCompletion::Subcommands;
  }

  // The subcommand chosen on the command line, if parsing got that far.
  CLI::App* chosen() const {
    for (auto* sub : app.get_subcommands()) return sub;
    return nullptr;
  }
};

int usage_error(const Parser& parser, const std::string& message) {
  const CLI::App* context = parser.chosen();
  const CLI::Formatter formatter;
  std::string usage =
      context != nullptr
          ? formatter.make_usage(context, std::string(kProgramName) + " " + context->get_name())
          : formatter.make_usage(&parser.app, kProgramName);
  while (!usage.empty() && usage.back() == '\n') usage.pop_back();
  while (!usage.empty() && usage.front() == '\n') usage.erase(usage.begin());
  std::cerr << "error: " << message << "\n\n"
            << usage << "\n\nFor more information, try '--help'.\n";
  return 2;
}

// How many words follow the first "--".
std::size_t words_after_separator(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--") return static_cast<std::size_t>(argc - i - 1);
  }
  return 0;
}

// Whether some subcommand has a long option `name` ("--base") that takes a value.
bool takes_value(const Parser& parser, std::string_view name) {
  for (const auto& chosen : parser.subs) {
    for (const CLI::Option* option : chosen.sub->get_options()) {
      if (option->get_expected_max() == 0) continue;
      for (const std::string& long_name : option->get_lnames()) {
        if (name == "--" + long_name) return true;
      }
    }
  }
  return false;
}

// The words as the parser reads them: an empty value in the "--name=" form becomes
// "--name" and an empty word, so that it reaches the option's own parser as
// "--name ''" does (the command-line library would report it as missing).
std::vector<std::string> with_empty_values_split(const Parser& parser, int argc,
                                                 const char* const* argv) {
  std::vector<std::string> words;
  bool flags_follow = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view word(argv[i]);
    if (word == "--") flags_follow = true;
    if (!flags_follow && i > 0 && word.starts_with("--") && word.size() > 3 &&
        word.ends_with('=') && word.find('=') == word.size() - 1 &&
        takes_value(parser, word.substr(0, word.size() - 1))) {
      words.emplace_back(word.substr(0, word.size() - 1));
      words.emplace_back();
      continue;
    }
    words.emplace_back(word);
  }
  return words;
}

}  // namespace

namespace {

// What `parser` reads from the command line: the command to run, or the exit status
// after it printed help, the version or a usage error. A parser `partial`, set up for
// only some subcommands, prints nothing but the version and leaves every other
// outcome (nullopt) to a parser that has them all.
std::optional<std::variant<Arguments, int>> parse_with(Parser& parser,
                                                       const std::vector<std::string>& words,
                                                       bool partial) {
  std::vector<const char*> arguments;
  for (const std::string& word : words) arguments.push_back(word.c_str());
  const int argc = static_cast<int>(arguments.size());
  const char* const* argv = arguments.data();
  if (partial && argc <= 1) return std::nullopt;
  if (argc <= 1) {
    std::cerr << parser.app.help();
    return 2;
  }
  try {
    parser.app.parse(argc, argv);
  } catch (const CLI::CallForVersion& version) {
    std::cout << version.what() << "\n";
    return 0;
  } catch (const CLI::Error&) {
    if (partial) return std::nullopt;
    try {
      throw;
    } catch (const CLI::CallForHelp&) {
      const CLI::App* context = parser.chosen();
      std::cout << (context != nullptr ? context->help(kProgramName) : parser.app.help());
      return 0;
    } catch (const CLI::CallForAllHelp&) {
      std::cout << parser.app.help("", CLI::AppFormatMode::All);
      return 0;
    } catch (const CLI::ParseError& error) {
      if (parser.chosen() == nullptr && argv[1][0] != '-') {
        return usage_error(parser, std::string("unrecognized subcommand '") + argv[1] + "'");
      }
      return usage_error(parser, error.what());
    }
  }

  CLI::App* chosen = parser.chosen();
  if (partial && (chosen == nullptr || chosen == parser.help)) return std::nullopt;
  if (chosen == parser.help) {
    if (parser.help_topic.empty()) {
      // The program's help, as for --help (help() itself would describe the chosen
      // subcommand, which is "help").
      std::cout << parser.app.get_formatter()->make_help(&parser.app, kProgramName,
                                                         CLI::AppFormatMode::Normal);
      return 0;
    }
    try {
      std::cout << parser.app.get_subcommand(parser.help_topic.front())->help(kProgramName);
      return 0;
    } catch (const CLI::OptionNotFound&) {
      std::cerr << "error: unrecognized subcommand '" << parser.help_topic.front() << "'\n";
      return 2;
    }
  }
  for (const CLI::Option* option : chosen->get_options()) {
    // A flag sets one value; naming it twice is as wrong as a repeated option.
    if (option->get_expected_max() == 0 && option->count() > 1) {
      if (partial) return std::nullopt;
      return usage_error(parser, option->get_name() + ": cannot be used multiple times");
    }
  }
  for (Parser::Chosen& sub : parser.subs) {
    if (sub.sub != chosen) continue;
    const AfterSeparator& separated = sub.after_separator;
    if (separated.words != nullptr) {
      // Those words are taken only after "--": a positional found there is a missing
      // positional, and any word taken before it is an extra argument.
      const std::size_t after = words_after_separator(argc, argv);
      const auto& taken = *separated.words;
      if (taken.size() != after && partial) return std::nullopt;
      if (taken.size() < after) {
        return usage_error(parser, "the following required argument was not provided: " +
                                       separated.positional_before +
                                       " (the words after \"--\" are " + separated.what + ")");
      }
      if (taken.size() > after) {
        return usage_error(parser, "unexpected argument '" + taken.front() + "' (" +
                                       separated.what + " follow \"--\")");
      }
    }
    return Arguments{std::move(parser.commands[sub.index])};
  }
  throw std::logic_error("parsed subcommand without a command");
}

// Whether a word has the "--name=" form, which is split by what every subcommand's
// options take.
bool has_empty_value(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word(argv[i]);
    if (word == "--") return false;
    if (word.starts_with("--") && word.size() > 3 && word.ends_with('=')) return true;
  }
  return false;
}

}  // namespace

std::variant<Arguments, int> parse_command_line(int argc, const char* const* argv) {
  // Setting up every subcommand's options is most of a short run's start-up, so a
  // parser set up for only the subcommands named among the words reads the command
  // first. A word selects a subcommand by its exact name alone, so when that parser
  // reads a command it is the one the full parser reads; help, usage errors and the
  // "--name=" form, whose messages and splitting involve every subcommand, are left
  // to the full parser.
  if (!has_empty_value(argc, argv)) {
    const std::vector<std::string> named(argv, argv + argc);
    auto parser = std::make_unique<Parser>(&named);
    if (auto parsed = parse_with(*parser, with_empty_values_split(*parser, argc, argv), true)) {
      return std::move(*parsed);
    }
  }
  auto parser = std::make_unique<Parser>();
  return *parse_with(*parser, with_empty_values_split(*parser, argc, argv), false);
}

namespace {

ArgumentModel argument_model(const Parser& parser, const CLI::Option& option) {
  const auto found = parser.completions.find(&option);
  ArgumentModel model = found != parser.completions.end() ? found->second : ArgumentModel{};
  if (option.get_positional()) {
    model.value_name = option.get_name();
    return model;
  }
  for (const auto& name : option.get_snames()) model.names.push_back("-" + name);
  for (const auto& name : option.get_lnames()) model.names.push_back("--" + name);
  if (option.get_expected_max() != 0) model.value_name = option.get_type_name();
  return model;
}

}  // namespace

CommandModel command_model() {
  const Parser parser;
  CommandModel model;
  for (const CLI::Option* option : parser.app.get_options()) {
    model.options.push_back(argument_model(parser, *option));
  }
  for (const CLI::App* sub : parser.app.get_subcommands({})) {
    SubcommandModel subcommand{sub->get_name(), {}};
    for (const CLI::Option* option : sub->get_options()) {
      subcommand.arguments.push_back(argument_model(parser, *option));
    }
    model.subcommands.push_back(std::move(subcommand));
  }
  return model;
}

}  // namespace mox_stack
