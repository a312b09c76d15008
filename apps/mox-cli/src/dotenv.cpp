/*
 * Finds the nearest .env file at or above a start directory and turns its lines into environment
 * variables. load_dotenv walks upwards and opens the file, load_file splits each line at its first
 * "=", and parse_value undoes the quoting. main runs this before init_tracing, so the logging
 * variables can come from the file. setenv changes process-wide state, so call it before other
 * threads read the environment.
 */
#include "dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace mox_stack {
namespace {

bool key_character(char c) {
  // The cast matters: std::isalnum is undefined for negative values, which a plain char holding a
  // non-ASCII byte can have.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // getline leaves the carriage return of a CRLF line, so it is stripped at the end.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// The value text after "=", unquoted; nullopt when malformed.
std::optional<std::string> parse_value(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::string();
  const char quote = text.front();
  if (quote == '\'' || quote == '"') {
    std::string value;
    for (std::size_t i = 1; i < text.size(); ++i) {
      const char c = text[i];
      if (c == quote) {
        const std::string_view rest = trim(text.substr(i + 1));
        // Only blanks or a comment may follow the closing quote: 'a' # x gives a, while 'a' b is
        // malformed.
        if (!rest.empty() && rest.front() != '#') return std::nullopt;
        return value;
      }
      if (quote == '"' && c == '\\' && i + 1 < text.size()) {
        const char next = text[++i];
        switch (next) {
          case 'n':
            value += '\n';
            break;
          case 't':
            value += '\t';
            break;
          case 'r':
            value += '\r';
            break;
          default:
            value += next;
            break;
        }
        continue;
      }
      value += c;
    }
    return std::nullopt;  // unterminated quote
  }
  // Unquoted: up to a " #" comment.
  const auto comment = text.find(" #");
  // The blank before "#" is required: a#b stays whole, while "a #b" gives a.
  if (comment != std::string_view::npos) text = trim(text.substr(0, comment));
  return std::string(text);
}

void load_file(std::ifstream& file) {
  std::string line;
  while (std::getline(file, line)) {
    std::string_view text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.starts_with("export ")) text = trim(text.substr(7));
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view key = trim(text.substr(0, eq));
    if (key.empty()) return;
    for (char c : key) {
      if (!key_character(c)) return;
    }
    const auto value = parse_value(text.substr(eq + 1));
    if (!value) return;
    // setenv needs a terminated string, which a view into the line is not.
    const std::string name(key);
    ::setenv(name.c_str(), value->c_str(), /*overwrite=*/0);
  }
}

}  // namespace

void load_dotenv(const std::filesystem::path& start) {
  std::error_code error;
  std::filesystem::path directory = start;
  for (;;) {
    const auto candidate = directory / ".env";
    if (std::filesystem::is_regular_file(candidate, error)) {
      std::ifstream file(candidate);
      if (file) load_file(file);
      return;
    }
    const auto parent = directory.parent_path();
    // The root is its own parent, and a relative path runs out at an empty one; either ends the
    // walk.
    if (parent == directory || parent.empty()) return;
    directory = parent;
  }
}

}  // namespace mox_stack
