// The display text of what an action throws, for tests that compare messages.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace mox_test {

// The exception's what(), or "no error" when the action returns.
inline std::string error_text(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

}  // namespace mox_test
