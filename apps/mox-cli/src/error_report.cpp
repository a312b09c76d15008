/*
 * Flattens a nested exception into a list of messages and lays that list out as text. error_chain
 * rethrows the pointer, which must not be null, to reach the exception's type, and collect
 * recurses through the causes.
 */
#include "error_report.hpp"

#include <fmt/format.h>

namespace mox_stack {
namespace {

void collect(const std::exception& error, std::vector<std::string>& chain) {
  chain.emplace_back(error.what());
  try {
    // Does nothing when no cause is nested, which ends the recursion.
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    collect(cause, chain);
  } catch (...) {
    chain.emplace_back("unknown error");
  }
}

std::string indent_continuations(const std::string& text, std::size_t column) {
  std::string result;
  for (const char c : text) {
    result += c;
    // With column 4, "a\nb" becomes "a", a newline, four spaces and "b".
    if (c == '\n') result.append(column, ' ');
  }
  return result;
}

}  // namespace

std::vector<std::string> error_chain(const std::exception_ptr& error) {
  std::vector<std::string> chain;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& top) {
    collect(top, chain);
  } catch (...) {
    chain.emplace_back("unknown error");
  }
  return chain;
}

std::string format_error_report(const std::vector<std::string>& chain) {
  std::string report = "Error: " + (chain.empty() ? std::string() : chain.front()) + "\n";
  if (chain.size() <= 1) return report;
  report += "\nCaused by:\n";
  if (chain.size() == 2) {
    report += "    " + indent_continuations(chain[1], 4) + "\n";
    return report;
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // Column 7 is the five-wide number plus ": ".
    report += fmt::format("{:>5}: {}\n", i - 1, indent_continuations(chain[i], 7));
  }
  return report;
}

}  // namespace mox_stack
