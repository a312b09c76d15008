// The standard-output event sink: text lines (optionally coloured) or JSON lines.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mox_base/json.hpp>
#include <mox_base/stdout_sink.hpp>
#include <mox_base/utf8.hpp>
#include <utility>
#include <vector>

namespace mox_log {
namespace {

const char* level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only when the value is none of the enumerators.
  return "INFO";
}

// ANSI foreground codes; the colour lasts until the reset that text_line writes after the level
// name.
const char* level_colour(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

std::string timestamp() {
  using namespace std::chrono;
  // Cut to microseconds first, so that the subseconds below fit the six-digit field. The system
  // clock counts Unix time, so the split into days and time of day gives UTC without any time zone
  // lookup.
  const auto now = time_point_cast<microseconds>(system_clock::now());
  const auto days = floor<std::chrono::days>(now);
  const year_month_day date{days};
  const hh_mm_ss time{now - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     time.subseconds().count());
}

// Strings pass through terminal_text, so a line break inside a field value is written as an escape
// and does not split the event's line.
std::string value_text(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return mox_base::terminal_text(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

// Strings need quotes and escapes, and a double that is not finite must become null, so these two
// types take the JSON library's form.
std::string json_value(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return mox_base::compact_json(*text);
  if (const auto* real = std::get_if<double>(&value)) return mox_base::compact_json(*real);
  return value_text(value);  // flags and integers are written alike in both forms
}

class StdoutSink final : public Sink {
 public:
  StdoutSink(Format format, bool colour) : format_(format), colour_(colour) {}

  // The target is left unnamed because it does not appear in the output; emit has already used it
  // for filtering. The line is built in full before a single fwrite hands it to the stream.
  void write(std::string_view, Level level, std::string_view message, Fields fields) override {
    const std::string line = format_ == Format::Json ? json_line(level, message, fields)
                                                     : text_line(level, message, fields);
    // Report lines go through the same stream, so events interleave with them in order.
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Shows the event at once even when standard output is a pipe or file, where the stream would
    // otherwise hold it back until its buffer fills.
    std::fflush(stdout);
  }

 private:
  std::string text_line(Level level, std::string_view message, Fields fields) const {
    std::string line;
    const std::string time = timestamp();
    // Right-aligned to five characters, so INFO becomes " INFO" and the messages start in the same
    // column.
    const std::string name = fmt::format("{:>5}", level_name(level));
    if (colour_) {
      // Dim time, level in its own colour, then the message in the terminal's default style; each
      // styled piece ends with its own reset.
      line =
          fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m {}", time, level_colour(level), name, message);
    } else {
      line = fmt::format("{} {} {}", time, name, message);
    }
    for (const auto& field : fields) {
      if (colour_) {
        line +=
            fmt::format(" \x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}", field.name, value_text(field.value));
      } else {
        line += fmt::format(" {}={}", field.name, value_text(field.value));
      }
    }
    line += '\n';
    return line;
  }

  // {"timestamp":…,"level":…,"fields":{"message":…,name:value…}} in compact form. A field
  // named like an earlier member keeps that member's place and replaces its value.
  static std::string json_line(Level level, std::string_view message, Fields fields) {
    // A vector searched in order, not a map, because members must come out in the order they were
    // first added. For fields a=1, b=2, a=3 the line holds message, then a with 3, then b with 2.
    // The names are views into `fields`, which outlives this list.
    std::vector<std::pair<std::string_view, std::string>> members;
    members.reserve(fields.size() + 1);
    // Added first, so a field that is itself named "message" replaces this text but stays in first
    // place.
    members.emplace_back("message", mox_base::compact_json(message));
    for (const auto& field : fields) {
      std::string value = json_value(field.value);
      const auto same = std::find_if(members.begin(), members.end(), [&](const auto& member) {
        return member.first == field.name;
      });
      if (same != members.end()) {
        same->second = std::move(value);
      } else {
        members.emplace_back(field.name, std::move(value));
      }
    }
    // Doubled braces are the format library's escape for one literal brace. The time and level
    // consist of digits, punctuation and fixed words, so they go between the quotes without
    // escaping.
    std::string line = fmt::format(R"({{"timestamp":"{}","level":"{}","fields":{{)", timestamp(),
                                   level_name(level));
    for (std::size_t index = 0; index < members.size(); ++index) {
      if (index > 0) line += ',';
      line += mox_base::compact_json(members[index].first);
      line += ':';
      // Already JSON text, so it is appended without further quoting.
      line += members[index].second;
    }
    // A plain string, not a format: both braces are written, closing "fields" and then the whole
    // object.
    line += "}}\n";
    return line;
  }

  Format format_;
  // Read by text_line alone; JSON lines carry no colour codes whatever its value.
  bool colour_;
};

}  // namespace

std::unique_ptr<Sink> make_stdout_sink(Format format, bool colour) {
  return std::make_unique<StdoutSink>(format, colour);
}

}  // namespace mox_log
