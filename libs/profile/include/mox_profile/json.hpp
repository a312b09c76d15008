// Pretty-printed JSON text for the profile outputs.
//
// Layout is nlohmann's dump(2): two-space indentation, one member or element per
// line, "{}" and "[]" for empty containers, no trailing newline. Doubles differ:
// they are written in the shortest form that reads back to the same value, and an
// integral double is written in fixed notation with a trailing ".0" (1500.0, 0.0).
// Throws nlohmann::json::exception for strings that are not UTF-8.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace mox_profile {

std::string pretty_json(const nlohmann::ordered_json& value);

// One double in the form above ("null" for NaN and infinities, as JSON has none).
std::string json_double(double value);

}  // namespace mox_profile
