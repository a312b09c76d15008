// The log target of every driver event.
#pragma once

#include <string_view>

namespace mox_driver {

inline constexpr std::string_view kLogTarget = "mox_driver";

}  // namespace mox_driver
