// Level filter for diagnostic events.
//
// The text is a level ("trace", "debug", "info", "warn", "error", "off") or
// comma-separated directives "target=level" with at most one bare default level,
// e.g. "mox_driver=trace,info". A directive applies to its target and to targets
// below it ("mox_driver" covers "mox_driver::loader"); the most specific one wins.
#pragma once

#include <mox_base/log.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mox_log {

class Filter {
 public:
  // Parses filter text; std::nullopt when any directive is malformed.
  static std::optional<Filter> parse(std::string_view text);
  // Filter that passes the given level and above for every target.
  static Filter at_level(Level level);

  bool enabled(std::string_view target, Level level) const;

 private:
  struct Directive {
    std::string target;
    std::optional<Level> level;  // nullopt means "off"
  };
  std::optional<Level> default_level_ = Level::Info;
  std::vector<Directive> directives_;
};

// Builds the program's filter from the MOX_LOG environment variable; unset or
// unparsable text yields "info".
Filter filter_from_environment();

}  // namespace mox_log
