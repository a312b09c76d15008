// The one printer of every JSON report (object summary, query report, calibration
// database), so they share one layout: two-space indentation, one member or element
// per line, "{}" and "[]" for empty containers, no trailing newline. Strings are
// escaped as nlohmann's dump escapes them (UTF-8 kept as it is; text that is not UTF-8
// throws nlohmann::json::exception). Doubles are written in the shortest form that
// reads back to the same value, an integral one in fixed notation with ".0" (1500.0).
//
// JsonWriter produces the text as it goes, for reports too large to hold as a tree;
// pretty_json prints a whole tree through the same writer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace mox_base {

class JsonWriter {
 public:
  // Text goes to `out`, in pieces as it is produced.
  explicit JsonWriter(std::FILE* out) : file_(out) {}
  // Text is appended to `out`.
  explicit JsonWriter(std::string& out) : text_(&out) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;
  ~JsonWriter() { flush(); }

  // A member of the enclosing object is a key followed by one value (or container).
  JsonWriter& key(std::string_view name);

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();

  JsonWriter& string(std::string_view text);
  JsonWriter& unsigned_number(std::uint64_t value);
  JsonWriter& signed_number(std::int64_t value);
  JsonWriter& real(double value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // A whole tree as one value.
  JsonWriter& tree(const nlohmann::ordered_json& value);

  // Hands the text buffered so far to the output.
  void flush();

 private:
  void before_value();
  void begin(char open);
  void end(char close);
  void put(std::string_view text);
  // Where text goes next: the caller's string, or the buffer for file_.
  std::string& pending() { return text_ != nullptr ? *text_ : buffer_; }
  void indent();

  std::FILE* file_ = nullptr;
  std::string* text_ = nullptr;
  std::string buffer_;       // pending text for file_
  std::vector<bool> empty_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// Appends `text` as a JSON string escaped as the printer escapes strings (the one
// spelling of a string in every JSON text this program writes, streamed or not).
// Throws nlohmann::json::exception for text that is not UTF-8.
void append_json_string(std::string& out, std::string_view text);

// `value` as text in the layout above.
std::string pretty_json(const nlohmann::ordered_json& value);

// One double in the form above ("null" for NaN and infinities, as JSON has none).
std::string json_double(double value);

// One value as compact JSON text, for lines that must always print (the log's JSON
// lines): a string escaped as above except that a byte that is not UTF-8 becomes U+FFFD
// instead of failing; a double in the JSON library's own shortest form (1e+20, 2.0,
// "null" for NaN and infinities).
std::string compact_json(std::string_view text);
std::string compact_json(double value);

}  // namespace mox_base
