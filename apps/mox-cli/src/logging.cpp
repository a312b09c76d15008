/*
 * Reads the log format, colour choice and filter from environment variables and installs a
 * standard output sink built from them.
 */
#include "logging.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mox_base/log_filter.hpp>
#include <mox_base/stdout_sink.hpp>

namespace mox_stack {

void init_tracing() {
  const char* format = std::getenv("MOX_LOG_FORMAT");
  const bool json = format != nullptr && std::strcmp(format, "json") == 0;
  // An empty NO_COLOR counts as unset, so colour stays possible on a terminal.
  const char* no_colour = std::getenv("NO_COLOR");
  const bool colour =
      !json && ::isatty(STDOUT_FILENO) == 1 && (no_colour == nullptr || no_colour[0] == '\0');
  mox_log::install(
      mox_log::make_stdout_sink(json ? mox_log::Format::Json : mox_log::Format::Text, colour),
      std::make_shared<const mox_log::Filter>(mox_log::filter_from_environment()));
}

}  // namespace mox_stack
