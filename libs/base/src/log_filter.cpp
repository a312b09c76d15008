#include <mox_base/log_filter.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace mox_log {
namespace {

// Parses a level name into `level` ("off" gives nullopt); false when unknown.
bool parse_level(std::string_view text, std::optional<Level>& level) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error},
  };
  for (const auto& [name, value] : kNames) {
    if (lower == name) {
      level = value;
      return true;
    }
  }
  if (lower == "off") {
    level.reset();
    return true;
  }
  return false;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
  });
}

bool covers(std::string_view directive, std::string_view target) {
  if (target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

std::string timestamp() {
  using namespace std::chrono;
  const auto now = time_point_cast<microseconds>(system_clock::now());
  const auto days = floor<std::chrono::days>(now);
  const year_month_day date{days};
  const hh_mm_ss time{now - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     time.subseconds().count());
}

std::string value_text(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

class StdoutSink final : public Sink {
 public:
  StdoutSink(Format format, bool colour) : format_(format), colour_(colour) {}

  void write(std::string_view, Level level, std::string_view message, Fields fields) override {
    const std::string line = format_ == Format::Json ? json_line(level, message, fields)
                                                     : text_line(level, message, fields);
    // Report lines go through the same stream, so events interleave with them in order.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::string text_line(Level level, std::string_view message, Fields fields) const {
    std::string line;
    const std::string time = timestamp();
    const std::string name = fmt::format("{:>5}", level_name(level));
    if (colour_) {
      line = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m {}", time, level_colour(level), name,
                         message);
    } else {
      line = fmt::format("{} {} {}", time, name, message);
    }
    for (const auto& field : fields) {
      if (colour_) {
        line += fmt::format(" \x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}", field.name,
                            value_text(field.value));
      } else {
        line += fmt::format(" {}={}", field.name, value_text(field.value));
      }
    }
    line += '\n';
    return line;
  }

  static std::string json_line(Level level, std::string_view message, Fields fields) {
    nlohmann::ordered_json object;
    object["timestamp"] = timestamp();
    object["level"] = level_name(level);
    nlohmann::ordered_json members;
    members["message"] = std::string(message);
    for (const auto& field : fields) {
      std::visit([&](const auto& v) { members[std::string(field.name)] = v; }, field.value);
    }
    object["fields"] = std::move(members);
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }

  Format format_;
  bool colour_;
};

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  bool saw_default = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(start, comma - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    start = comma + 1;
    if (item.empty()) {
      if (comma == text.size()) break;
      continue;
    }
    const size_t eq = item.find('=');
    std::optional<Level> level;
    if (eq == std::string_view::npos) {
      if (parse_level(item, level)) {
        if (saw_default) return std::nullopt;
        filter.default_level_ = level;
        saw_default = true;
      } else if (valid_target(item)) {
        // A bare target enables everything for it.
        filter.directives_.push_back({std::string(item), Level::Trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    const std::string_view target = item.substr(0, eq);
    if (!valid_target(target) || !parse_level(item.substr(eq + 1), level)) return std::nullopt;
    filter.directives_.push_back({std::string(target), level});
  }
  if (!saw_default && filter.directives_.empty()) return std::nullopt;
  if (!saw_default) filter.default_level_ = std::nullopt;  // only the named targets
  // Most specific (longest) target first.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) {
                     return a.target.size() > b.target.size();
                   });
  return filter;
}

Filter Filter::at_level(Level level) {
  Filter filter;
  filter.default_level_ = level;
  return filter;
}

bool Filter::enabled(std::string_view target, Level level) const {
  std::optional<Level> threshold = default_level_;
  for (const auto& directive : directives_) {
    if (covers(directive.target, target)) {
      threshold = directive.level;
      break;
    }
  }
  return threshold && level >= *threshold;
}

Filter filter_from_environment() {
  const char* text = std::getenv("MOX_LOG");
  if (text != nullptr) {
    if (auto filter = Filter::parse(text)) return *filter;
  }
  return Filter::at_level(Level::Info);
}

std::unique_ptr<Sink> make_stdout_sink(Format format, bool colour) {
  return std::make_unique<StdoutSink>(format, colour);
}

}  // namespace mox_log
