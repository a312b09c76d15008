// The subcommands, each defined once in one table (subcommands.cpp): its name, its
// about text, its arguments bound to the fields of its argument struct, and its
// handler. The parser, the dispatch and the shell completion are all read from it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "arguments.hpp"
#include "value_parsers.hpp"

namespace CLI {
class Option;
}

namespace mox_stack {

// How a shell completes the value of an argument.
enum class ValueCompletion { None, Files, Choices, Subcommands };

// One argument as the completion sees it.
struct ArgumentModel {
  std::vector<std::string> names;  // "-o", "--output"; empty for a positional
  std::string value_name;          // "OUTPUT", or the positional's name; empty for a flag
  ValueCompletion completion = ValueCompletion::None;
  std::vector<std::string> choices;  // the values of an enumeration
};

// Binds a subcommand's arguments to the fields of its argument struct, in the order
// they are listed. A name that starts with "-" is an option ("-o,--output"), else a
// positional argument. A positional is required; a list positional takes one or more
// values and a list option one value per occurrence. Values are converted by the
// parser given (which throws std::invalid_argument with the text the user sees);
// paths and texts need none.
class Definer {
 public:
  class Argument {
   public:
    explicit Argument(CLI::Option* option) : option_(option) {}
    // The value's name in help ("OUTPUT").
    Argument& value_name(const std::string& name);
    Argument& required();
    // The default as help shows it.
    Argument& shown_default(const std::string& text);
    Argument& description(const std::string& text);
    // The environment variable that supplies the value when the option is absent.
    Argument& environment(const std::string& name);

   private:
    friend class Definer;
    CLI::Option* option_;
  };

  // One value converted by `parse` into `field` (a value, an optional or a list).
  template <typename T, typename Parse>
  Argument argument(const std::string& name, T& field, Parse parse) {
    using E = typename Element<T>::type;
    Assign assign = [&field, parse](const std::string& text) {
      if constexpr (Element<T>::list) {
        field.push_back(parse(text));
      } else {
        field = parse(text);
      }
    };
    std::function<void()> clear;
    if constexpr (Element<T>::list) clear = [&field] { field.clear(); };
    return add(name, std::move(assign), std::move(clear), completion_for<E>());
  }

  // A path or a text, taken as it is.
  template <typename T>
  Argument argument(const std::string& name, T& field) {
    using E = typename Element<T>::type;
    static_assert(std::is_same_v<E, Path> || std::is_same_v<E, std::string>,
                  "values other than paths and texts need their parser");
    return argument(name, field, [](const std::string& text) { return E(text); });
  }

  // A flag without a value, set when named once.
  void flag(const std::string& name, bool& field, const std::string& description = "");

  // The words after the first "--", passed on unparsed: `what` says what they are
  // in usage errors ("compiler flags"). Only after the subcommand's positionals.
  void after_separator(const std::string& name, std::vector<std::string>& field,
                       const std::string& what);

  // The parser's side of the definitions (command_line.cpp).
  struct Target;
  explicit Definer(Target& target) : target_(target) {}

 private:
  using Assign = std::function<void(const std::string&)>;

  // The field type without its optional or list wrapper.
  template <typename T>
  struct Element {
    using type = T;
    static constexpr bool list = false;
  };
  template <typename T>
  struct Element<std::optional<T>> {
    using type = T;
    static constexpr bool list = false;
  };
  template <typename T>
  struct Element<std::vector<T>> {
    using type = T;
    static constexpr bool list = true;
  };

  template <typename E>
  static ArgumentModel completion_for() {
    ArgumentModel model;
    if constexpr (std::is_same_v<E, Path>) {
      model.completion = ValueCompletion::Files;
    } else if constexpr (std::is_enum_v<E>) {
      model.completion = ValueCompletion::Choices;
      for (const auto name : value_names<E>()) model.choices.emplace_back(name);
    }
    return model;
  }

  Argument add(const std::string& name, Assign assign, std::function<void()> clear,
               ArgumentModel completion);

  Target& target_;
};

struct Subcommand {
  std::size_t index;  // of its argument struct in Command
  std::string_view name;
  std::string_view about;
  // Makes `command` the subcommand's argument struct, at its defaults, and binds its
  // fields through the definer; `command` must stay in place while it is parsed into.
  std::function<void(Definer&, Command&)> define;
  std::function<void(const Command&)> run;
};

// Every subcommand, in the order help lists them.
std::span<const Subcommand> subcommands();

// Runs the handler of the command's subcommand.
void dispatch(const Command& command);

// A table entry: the argument struct T, defined by `define`, handled by `handler`.
template <typename T>
Subcommand subcommand(std::string_view name, std::string_view about, void (*define)(Definer&, T&),
                      void (*handler)(const T&)) {
  constexpr std::size_t index = []<typename... Ts>(std::variant<Ts...>*) {
    std::size_t at = 0;
    ((std::is_same_v<T, Ts> ? false : (++at, true)) && ...);
    return at;
  }(static_cast<Command*>(nullptr));
  static_assert(index < std::variant_size_v<Command>, "the argument struct is not in Command");
  return {index, name, about,
          [define](Definer& definer, Command& command) { define(definer, command.emplace<T>()); },
          [handler](const Command& command) { handler(std::get<T>(command)); }};
}

}  // namespace mox_stack
