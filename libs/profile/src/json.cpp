/*
 * Turns an ordered JSON value into indented text, two spaces per level, by recursing through
 * objects and arrays and appending to one string. Members keep their insertion order, and floats
 * go through json_double, so direct callers of it and the printer format them alike.
 */
#include <mox_profile/json.hpp>

#include <charconv>
#include <cmath>

namespace mox_profile {
namespace {

void write(const nlohmann::ordered_json& value, std::size_t indent, std::string& out) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ",\n";
        first = false;
        out.append(indent + 2, ' ');
        // Wrapping the key in a JSON value makes dump() quote and escape it.
        out += nlohmann::ordered_json(key).dump();
        out += ": ";
        write(member, indent + 2, out);
      }
      out += '\n';
      out.append(indent, ' ');
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ",\n";
        first = false;
        out.append(indent + 2, ' ');
        write(element, indent + 2, out);
      }
      out += '\n';
      out.append(indent, ' ');
      out += ']';
      return;
    }
    case nlohmann::json::value_t::number_float:
      out += json_double(value.get<double>());
      return;
    default:
      out += value.dump();
      return;
  }
}

}  // namespace

std::string json_double(double value) {
  if (!std::isfinite(value)) return "null";
  // Fixed notation of the largest double takes 309 digits, so whole values fit with their sign.
  char buffer[512];
  if (std::trunc(value) == value) {
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    // The suffix keeps whole values recognizable as floats: 3.0 prints as 3.0, not 3.
    return std::string(buffer, result.ptr) + ".0";
  }
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string pretty_json(const nlohmann::ordered_json& value) {
  std::string out;
  write(value, 0, out);
  return out;
}

}  // namespace mox_profile
