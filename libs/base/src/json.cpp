/*
 * Writes JSON as indented text, two spaces a level, either straight into a caller's string or
 * through a buffer that goes to a file in chunks. Each value first passes before_value, which
 * places the comma, line break and indent, unless a key has just done so. The stack empty_ holds
 * one flag per open container: its depth gives the indent and its top says whether a comma is due.
 * Begin and end calls must pair up, and inside an object a key must precede each value.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <mox_base/json.hpp>
#include <nlohmann/json.hpp>

namespace mox_base {

void append_json_string(std::string& out, std::string_view text) {
  // Most texts are printable ASCII without quotes or backslashes, which the printer
  // writes unchanged; anything else takes the printer's own escaping and checks.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out.append(text);
    out += '"';
  } else {
    // dump() with its default strict handler throws on text that is not valid UTF-8, whereas
    // compact_json replaces the bad bytes.
    out += nlohmann::ordered_json(std::string(text)).dump();
  }
}

void JsonWriter::put(std::string_view text) {
  if (text_ != nullptr) {
    text_->append(text);
    return;
  }
  buffer_.append(text);
  if (buffer_.size() >= (std::size_t{1} << 16)) flush();
}

void JsonWriter::indent() {
  static constexpr std::string_view kSpaces = "                                ";
  for (std::size_t left = 2 * empty_.size(); left > 0;) {
    const std::size_t n = std::min(left, kSpaces.size());
    put(kSpaces.substr(0, n));
    left -= n;
  }
}

// Output below the 64 KiB threshold of put stays in buffer_ until this runs.
void JsonWriter::flush() {
  if (file_ != nullptr && !buffer_.empty()) {
    std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
    buffer_.clear();
  }
}

void JsonWriter::before_value() {
  // The value belongs on its key's line, and key() has already written the separator and indent.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;  // the top-level value
  put(empty_.back() ? "\n" : ",\n");
  empty_.back() = false;
  indent();
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(pending(), name);
  put(": ");
  after_key_ = true;
  return *this;
}

void JsonWriter::begin(char open) {
  before_value();
  put(std::string_view(&open, 1));
  empty_.push_back(true);
}

void JsonWriter::end(char close) {
  const bool empty = empty_.back();
  // Popped before indent() so that the closing bracket lines up with the line that opened it; an
  // empty container closes at once, as "{}" or "[]".
  empty_.pop_back();
  if (!empty) {
    put("\n");
    indent();
  }
  put(std::string_view(&close, 1));
}

JsonWriter& JsonWriter::begin_object() {
  begin('{');
  return *this;
}
JsonWriter& JsonWriter::end_object() {
  end('}');
  return *this;
}
JsonWriter& JsonWriter::begin_array() {
  begin('[');
  return *this;
}
JsonWriter& JsonWriter::end_array() {
  end(']');
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(pending(), text);
  // append_json_string bypasses put, so this empty put is what applies the flush threshold to the
  // text just added.
  put({});
  return *this;
}

JsonWriter& JsonWriter::unsigned_number(std::uint64_t value) {
  before_value();
  // Enough for the longest results: 20 digits unsigned, or a sign and 19 digits signed.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  put(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
  return *this;
}

JsonWriter& JsonWriter::signed_number(std::int64_t value) {
  before_value();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  put(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
  return *this;
}

JsonWriter& JsonWriter::real(double value) {
  before_value();
  put(json_double(value));
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  put(value ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  put("null");
  return *this;
}

JsonWriter& JsonWriter::tree(const nlohmann::ordered_json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::object:
      begin_object();
      for (const auto& [name, member] : value.items()) {
        key(name);
        tree(member);
      }
      return end_object();
    case Type::array:
      begin_array();
      for (const auto& element : value) tree(element);
      return end_array();
    // Floats go through json_double to get its number format; the remaining scalars take the
    // library's own.
    case Type::number_float:
      return real(value.get<double>());
    default:
      before_value();
      put(value.dump());
      return *this;
  }
}

std::string pretty_json(const nlohmann::ordered_json& value) {
  std::string out;
  JsonWriter(out).tree(value);
  return out;
}

std::string json_double(double value) {
  // JSON has no form for NaN or the infinities.
  if (!std::isfinite(value)) return "null";
  // The fixed form of the largest double has 309 digits, so a sign still fits.
  char buffer[512];
  if (std::trunc(value) == value) {
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    // The suffix keeps a whole value recognisable as a real: 3 becomes "3.0", and 1e20 is written
    // out in full rather than with an exponent.
    return std::string(buffer, result.ptr) + ".0";
  }
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string compact_json(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact_json(double value) { return nlohmann::json(value).dump(); }

}  // namespace mox_base
