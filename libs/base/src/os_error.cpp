/*
 * Builds messages such as "No such file or directory (os error 2)" from errno values.
 */
#include <fmt/format.h>

#include <cstring>
#include <mox_base/error.hpp>

namespace mox_base {

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

OsError::OsError(int code) : std::runtime_error(os_error_text(code)), code_(code) {}

}  // namespace mox_base
