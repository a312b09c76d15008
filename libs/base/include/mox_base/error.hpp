// Error plumbing shared by the libraries: operating-system errors with the
// "{description} (os error {errno})" text, and throwing an error with a cause that
// the front end can walk with std::rethrow_if_nested.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace mox_base {

class OsError : public std::runtime_error {
 public:
  explicit OsError(int code);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// The display text of an operating-system error number.
std::string os_error_text(int code);

// Plain message error, used as the cause of library errors that wrap foreign
// errors (a reader's description, a decoder's complaint).
class Message : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws `outer` with `cause` nested inside it.
template <typename Outer>
[[noreturn]] void throw_with_cause(Outer outer, std::exception_ptr cause) {
  try {
    std::rethrow_exception(std::move(cause));
  } catch (...) {
    std::throw_with_nested(std::move(outer));
  }
}

template <typename Outer, typename Inner>
[[noreturn]] void throw_with_cause(Outer outer, Inner cause) {
  throw_with_cause(std::move(outer), std::make_exception_ptr(std::move(cause)));
}

}  // namespace mox_base
