/*
 * Parses a comma-separated filter text into a default level and per-target directives, then
 * decides from them whether an event passes. Parsing sorts the directives by falling target
 * length, and enabled relies on that order: the first one covering the target decides, and the
 * default counts only when none does. An absent level means off. The environment's setting goes
 * through the same parser.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mox_base/log_filter.hpp>

namespace mox_log {
namespace {

// Parses a level name into `level` ("off" gives nullopt); false when unknown.
bool parse_level(std::string_view text, std::optional<Level>& level) {
  std::string lower;
  for (char c : text)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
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

// Matches whole path segments: "a::b" covers "a::b" and "a::b::c", but not "a::bc".
bool covers(std::string_view directive, std::string_view target) {
  if (target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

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
      // An empty item at the end finishes the parse; one between commas, as in "info,,a=debug", is
      // skipped.
      if (comma == text.size()) break;
      continue;
    }
    const size_t eq = item.find('=');
    std::optional<Level> level;
    if (eq == std::string_view::npos) {
      // Level names are tried first, so a bare "info" sets the default and never names a target.
      if (parse_level(item, level)) {
        // A second default level makes the whole text invalid.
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
  // Text without a single usable item, such as "" or " , ", is an error rather than a filter that
  // rejects everything.
  if (!saw_default && filter.directives_.empty()) return std::nullopt;
  if (!saw_default) filter.default_level_ = std::nullopt;  // only the named targets
  // Most specific (longest) target first.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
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
  // An empty threshold, from "off" or from a text naming only other targets, rejects every level.
  return threshold && level >= *threshold;
}

Filter filter_from_environment() {
  const char* text = std::getenv("MOX_LOG");
  if (text != nullptr) {
    // A text that does not parse is treated like an unset variable.
    if (auto filter = Filter::parse(text)) return *filter;
  }
  return Filter::at_level(Level::Info);
}

}  // namespace mox_log
