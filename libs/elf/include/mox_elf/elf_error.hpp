// The error type of the kernel-object library.
//
// Kinds and display texts:
//   Io      "I/O error: {operating-system error}"     (cause: the OsError)
//   Object  "object error: {reader's description}"    (cause: the description)
//   Json    "JSON error: {reader or writer's text}"   (cause: the text)
//   Tool    "tool failed: {message}"                  (no cause)
//   Link    "link error: {message}"                   (no cause)
// Every check that is the library's own fails as Link with a fixed message. Errors
// with a cause are thrown nested, so std::rethrow_if_nested reaches the cause.
#pragma once

#include <stdexcept>
#include <string>

namespace mox_base {
class OsError;
}

namespace mox_elf {

class ElfError : public std::runtime_error {
 public:
  enum class Kind { Io, Object, Json, Tool, Link };

  Kind kind() const noexcept { return kind_; }
  // The carried text without the display prefix.
  const std::string& detail() const noexcept { return detail_; }

  static ElfError link(std::string message);
  static ElfError tool(std::string message);

  // Throw the kinds that wrap a foreign error, with that error as the cause.
  [[noreturn]] static void throw_io(const mox_base::OsError& error);
  [[noreturn]] static void throw_io(int error_number);
  [[noreturn]] static void throw_object(std::string description);
  [[noreturn]] static void throw_json(std::string description);

 private:
  ElfError(Kind kind, std::string detail);
  Kind kind_;
  std::string detail_;
};

}  // namespace mox_elf
