/*
 * Holds the process's one sink and filter, which install replaces together and uninstall drops. An
 * event reaches the sink only when both are present and the filter accepts its target and level;
 * otherwise emit discards it silently.
 */
#include <mox_base/log.hpp>
#include <mox_base/log_filter.hpp>

namespace mox_log {
namespace {

struct Installed {
  std::unique_ptr<Sink> sink;
  std::shared_ptr<const Filter> filter;
};

Installed& installed() {
  static Installed state;
  return state;
}

}  // namespace

void install(std::unique_ptr<Sink> sink, std::shared_ptr<const Filter> filter) {
  installed() = Installed{std::move(sink), std::move(filter)};
}

void uninstall() { installed() = Installed{}; }

bool enabled(std::string_view target, Level level) {
  const auto& state = installed();
  return state.sink && state.filter && state.filter->enabled(target, level);
}

void emit(std::string_view target, Level level, std::string_view message, Fields fields) {
  if (!enabled(target, level)) return;
  installed().sink->write(target, level, message, fields);
}

}  // namespace mox_log
