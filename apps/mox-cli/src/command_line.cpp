#include "command_line.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <vector>

#include "value_parsers.hpp"

namespace mox_stack {
namespace {

// The argument field type without its optional or list wrapper.
template <typename T>
struct Element {
  using type = T;
};
template <typename T>
struct Element<std::optional<T>> {
  using type = T;
};
template <typename T>
struct Element<std::vector<T>> {
  using type = T;
};

// How a shell completes the value of an argument bound to a field of type T.
template <typename T>
ArgumentModel completion_for() {
  using E = typename Element<T>::type;
  ArgumentModel model;
  if constexpr (std::is_same_v<E, Path>) {
    model.completion = ValueCompletion::Files;
  } else if constexpr (std::is_enum_v<E>) {
    model.completion = ValueCompletion::Choices;
    for (const auto name : value_names<E>()) model.choices.emplace_back(name);
  }
  return model;
}

std::string verbatim(const std::string& text) { return text; }
Path as_path(const std::string& text) { return Path(text); }

// Repeated options take one value per occurrence.
CLI::Option* repeatable(CLI::Option* option) {
  return option->expected(1)->allow_extra_args(false);
}

struct Parser {
  CLI::App app{"Low-level Tarnwell MOX tools", kProgramName};

  KernelBuildId kernel_build_id;
  KernelCompile kernel_compile;
  ObjectInspect object_inspect;
  ObjectLink object_link;
  PackageInspect package_inspect;
  ProfileInspect profile_inspect;
  ProfileExtract profile_extract;
  ProfileRender profile_render;
  ProfileCalibrate profile_calibrate;
  ProfileQuery profile_query;
  ProfileExport profile_export;
  DeviceProbe device_probe;
  Load load;
  HostRun host_run;
  std::vector<std::string> help_topic;

  std::vector<std::pair<CLI::App*, std::function<Command()>>> commands;
  CLI::App* help = nullptr;
  // Value completion of each option bound to a field.
  std::map<const CLI::Option*, ArgumentModel> completions;

  // Binds an option whose text is converted by `parse` (which throws
  // std::invalid_argument) into `target`: a value, an optional or a vector.
  template <typename T, typename Parse>
  CLI::Option* add_value(CLI::App& sub, const std::string& name, T& target, Parse parse) {
    auto convert = [name, parse](const std::string& text) {
      try {
        return parse(text);
      } catch (const std::invalid_argument& error) {
        throw CLI::ValidationError(name, "invalid value '" + text + "': " + error.what());
      }
    };
    auto* option = sub.add_option_function<std::string>(
        name, [&target, convert](const std::string& text) { target = convert(text); });
    if (option->get_positional()) option->type_name("");
    completions[option] = completion_for<T>();
    return option;
  }

  template <typename T, typename Parse>
  CLI::Option* add_values(CLI::App& sub, const std::string& name, std::vector<T>& target,
                          Parse parse) {
    auto* option = sub.add_option_function<std::vector<std::string>>(
        name, [&target, name, parse](const std::vector<std::string>& texts) {
          target.clear();
          for (const auto& text : texts) {
            try {
              target.push_back(parse(text));
            } catch (const std::invalid_argument& error) {
              throw CLI::ValidationError(name, "invalid value '" + text + "': " + error.what());
            }
          }
        });
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    if (option->get_positional()) option->type_name("");
    completions[option] = completion_for<T>();
    return option;
  }

  template <typename T>
  CLI::App& subcommand(const std::string& name, const std::string& about, T& fields) {
    CLI::App* sub = app.add_subcommand(name, about);
    commands.emplace_back(sub, [&fields]() -> Command { return fields; });
    return *sub;
  }

  Parser() {
    app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kProgramVersion);
    app.require_subcommand(1);
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    {
      auto& sub = subcommand("kernel-build-id",
                             "Hash kernel sources to identify compatible cycle measurements",
                             kernel_build_id);
      add_value(sub, "SOURCE_DIRECTORY", kernel_build_id.source_directory, as_path)->required();
    }
    {
      auto& sub = subcommand("kernel-compile", "", kernel_compile);
      add_value(sub, "SOURCE", kernel_compile.source, as_path)->required();
      add_value(sub, "--name", kernel_compile.name, verbatim)->type_name("NAME");
      add_value(sub, "--sdk", kernel_compile.sdk, as_path)
          ->type_name("SDK")
          ->envname("BRENLO_SDK_ENABLED")
          ->required();
      add_values(sub, "FLAGS", kernel_compile.flags, verbatim)->expected(1, -1);
    }
    {
      auto& sub = subcommand("object-inspect", "", object_inspect);
      add_value(sub, "OBJECT", object_inspect.object, as_path)->required();
    }
    {
      auto& sub = subcommand("object-link", "", object_link);
      add_values(sub, "OBJECTS", object_link.objects, as_path)->expected(1, -1)->required();
      add_value(sub, "-o,--output", object_link.output, as_path)->type_name("OUTPUT")->required();
      add_value(sub, "--base", object_link.base, parse_u32)
          ->type_name("BASE")
          ->default_str("0x4c000");
      add_value(sub, "--entry", object_link.entry, verbatim)->type_name("ENTRY")->required();
      repeatable(add_values(sub, "--symbol", object_link.symbol, parse_symbol))
          ->type_name("SYMBOL");
    }
    {
      auto& sub = subcommand("package-inspect", "", package_inspect);
      add_value(sub, "PACKAGE", package_inspect.package, as_path)->required();
      sub.add_flag("--bindings", package_inspect.bindings);
      add_value(sub, "--tile", package_inspect.tile, parse_decimal_u32)->type_name("TILE");
    }
    {
      auto& sub = subcommand("profile-inspect", "", profile_inspect);
      add_value(sub, "PROFILE", profile_inspect.profile, as_path)->required();
    }
    {
      auto& sub = subcommand("profile-extract", "", profile_extract);
      add_value(sub, "PACKAGE", profile_extract.package, as_path)->required();
      add_value(sub, "DEVICE_OUTPUT", profile_extract.device_output, as_path)->required();
      add_value(sub, "-o,--output", profile_extract.output, as_path)
          ->type_name("OUTPUT")
          ->required();
      add_value(sub, "--clock-hz", profile_extract.clock_hz, parse_decimal_u64)
          ->type_name("CLOCK_HZ")
          ->default_str("1500000000");
    }
    {
      auto& sub = subcommand("profile-render", "", profile_render);
      add_value(sub, "PROFILE", profile_render.profile, as_path)->required();
      add_value(sub, "-o,--output", profile_render.output, as_path)
          ->type_name("OUTPUT")
          ->required();
    }
    {
      auto& sub =
          subcommand("profile-calibrate",
                     "Collate profiled local work into a machine-readable estimator database",
                     profile_calibrate);
      add_values(sub, "PROFILES", profile_calibrate.profiles, as_path)->expected(1, -1)->required();
      add_value(sub, "-o,--output", profile_calibrate.output, as_path)
          ->type_name("OUTPUT")
          ->required();
      add_value(sub, "--target", profile_calibrate.target, verbatim)
          ->type_name("TARGET")
          ->default_str("mox21");
      add_value(sub, "--build-id", profile_calibrate.build_id, verbatim)
          ->type_name("BUILD_ID")
          ->description("Kernel/runtime build identity used to reject stale measurements")
          ->required();
    }
    {
      auto& q = profile_query;
      auto& sub = subcommand("profile-query", "", q);
      add_value(sub, "PROFILE", q.profile, as_path)->required();
      add_value(sub, "--group-by", q.group_by, parse_profile_group)
          ->type_name("GROUP_BY")
          ->default_str("kernel");
      add_value(sub, "--sort-by", q.sort_by, parse_profile_sort)
          ->type_name("SORT_BY")
          ->default_str("phase-cycles");
      add_value(sub, "--kind", q.kind, parse_profile_kind)->type_name("KIND");
      add_value(sub, "--kernel", q.kernel, verbatim)->type_name("KERNEL");
      add_value(sub, "--operation-contains", q.operation_contains, verbatim)
          ->type_name("OPERATION_CONTAINS");
      repeatable(add_values(sub, "--tile", q.tile, parse_decimal_u32))->type_name("TILE");
      repeatable(add_values(sub, "--phase", q.phase, parse_decimal_u32))->type_name("PHASE");
      add_value(sub, "--samples", q.samples, parse_decimal_u64)
          ->type_name("SAMPLES")
          ->default_str("0")
          ->description("Include the longest matching individual samples");
      add_value(sub, "--at-offset", q.at_offset, parse_decimal_u64)
          ->type_name("AT_OFFSET")
          ->description("Restrict matches to samples active at this normalized cycle offset");
      sub.add_flag("--shared-clock", q.shared_clock,
                   "Preserve the leading shared-clock interval before every tile has entered "
                   "profiling");
      add_value(sub, "--limit", q.limit, parse_decimal_u64)->type_name("LIMIT")->default_str("20");
      sub.add_flag("--json", q.json);
    }
    {
      auto& sub = subcommand("profile-export",
                             "Write a profile in the Trace Event Format for general trace viewers",
                             profile_export);
      add_value(sub, "PROFILE", profile_export.profile, as_path)->required();
      add_value(sub, "-o,--output", profile_export.output, as_path)
          ->type_name("OUTPUT")
          ->required();
    }
    {
      auto& sub = subcommand("device-probe", "", device_probe);
      add_value(sub, "--device", device_probe.device, verbatim)
          ->type_name("DEVICE")
          ->default_str("/dev/mox0");
    }
    {
      auto& sub = subcommand("load", "", load);
      add_value(sub, "PACKAGE", load.package, as_path)->required();
      add_value(sub, "BOOTLOADER", load.bootloader, as_path)->required();
      add_value(sub, "CONFIGURATION", load.configuration, as_path)->required();
      add_value(sub, "--final-mark", load.final_mark, parse_decimal_u32)
          ->type_name("FINAL_MARK")
          ->default_str("0");
      add_value(sub, "--device", load.device, verbatim)
          ->type_name("DEVICE")
          ->default_str("/dev/mox0");
    }
    {
      auto& sub = subcommand("host-run", "", host_run);
      add_value(sub, "PACKAGE", host_run.package, as_path)->required();
      add_value(sub, "BOOTLOADER", host_run.bootloader, as_path)->required();
      add_value(sub, "CONFIGURATION", host_run.configuration, as_path)->required();
      add_value(sub, "--device", host_run.device, verbatim)
          ->type_name("DEVICE")
          ->default_str("/dev/mox0");
      repeatable(add_values(sub, "--input", host_run.input, parse_named_path))->type_name("INPUT");
      repeatable(add_values(sub, "--output", host_run.output, parse_named_path))
          ->type_name("OUTPUT");
      add_values(sub, "CALLS", host_run.calls, verbatim)->expected(1, -1)->required();
    }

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

// Words after the first "--" of kernel-compile, which are its compiler flags.
std::size_t words_after_separator(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--") return static_cast<std::size_t>(argc - i - 1);
  }
  return 0;
}

// Whether some subcommand has a long option `name` ("--base") that takes a value.
bool takes_value(const Parser& parser, std::string_view name) {
  for (const auto& [sub, make] : parser.commands) {
    for (const CLI::Option* option : sub->get_options()) {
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

std::variant<Arguments, int> parse_command_line(int original_argc,
                                                const char* const* original_argv) {
  auto parser = std::make_unique<Parser>();
  const std::vector<std::string> words =
      with_empty_values_split(*parser, original_argc, original_argv);
  std::vector<const char*> arguments;
  for (const std::string& word : words) arguments.push_back(word.c_str());
  const int argc = static_cast<int>(arguments.size());
  const char* const* argv = arguments.data();
  if (argc <= 1) {
    std::cerr << parser->app.help();
    return 2;
  }
  try {
    parser->app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    const CLI::App* context = parser->chosen();
    std::cout << (context != nullptr ? context->help(kProgramName) : parser->app.help());
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << parser->app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& version) {
    std::cout << version.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& error) {
    if (parser->chosen() == nullptr && argv[1][0] != '-') {
      return usage_error(*parser, std::string("unrecognized subcommand '") + argv[1] + "'");
    }
    return usage_error(*parser, error.what());
  }

  CLI::App* chosen = parser->chosen();
  if (chosen == parser->help) {
    if (parser->help_topic.empty()) {
      // The program's help, as for --help (help() itself would describe the chosen
      // subcommand, which is "help").
      std::cout << parser->app.get_formatter()->make_help(&parser->app, kProgramName,
                                                          CLI::AppFormatMode::Normal);
      return 0;
    }
    try {
      std::cout << parser->app.get_subcommand(parser->help_topic.front())->help(kProgramName);
      return 0;
    } catch (const CLI::OptionNotFound&) {
      std::cerr << "error: unrecognized subcommand '" << parser->help_topic.front() << "'\n";
      return 2;
    }
  }
  for (const CLI::Option* option : chosen->get_options()) {
    // A flag sets one value; naming it twice is as wrong as a repeated option.
    if (option->get_expected_max() == 0 && option->count() > 1) {
      return usage_error(*parser, option->get_name() + ": cannot be used multiple times");
    }
  }
  if (chosen->get_name() == "kernel-compile") {
    // Compiler flags are taken only after "--": a SOURCE found there is a missing
    // SOURCE, and any word taken as a flag before it is an extra argument.
    const std::size_t after = words_after_separator(argc, argv);
    const auto& flags = parser->kernel_compile.flags;
    if (flags.size() < after) {
      return usage_error(*parser,
                         "the following required argument was not provided: SOURCE (the words "
                         "after \"--\" are compiler flags)");
    }
    if (flags.size() > after) {
      return usage_error(
          *parser, "unexpected argument '" + flags.front() + "' (compiler flags follow \"--\")");
    }
  }
  for (const auto& [sub, make] : parser->commands) {
    if (sub == chosen) return Arguments{make()};
  }
  throw std::logic_error("parsed subcommand without a command");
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
