// The error type of the package library.
//
// Kinds and display texts:
//   Capnp       "Cap'n Proto error: {reader's description}"  (cause: the description)
//   Utf8        "invalid UTF-8 text: {decoder's description}" (cause: the description)
//   SchemaEnum  "unknown schema enum value: {description}"    (cause: the description)
//   Invalid     "invalid package: {message}"                  (no cause)
// Errors with a cause are thrown nested (std::throw_with_nested), so
// std::rethrow_if_nested reaches the cause.
#pragma once

#include <stdexcept>
#include <string>

namespace mox_package {

class PackageError : public std::runtime_error {
 public:
  enum class Kind { Capnp, Utf8, SchemaEnum, Invalid };

  Kind kind() const noexcept { return kind_; }
  // The carried text without the display prefix.
  const std::string& detail() const noexcept { return detail_; }

  static PackageError invalid(std::string message);

  // Throw the kinds that carry a foreign error, with that error as the cause.
  [[noreturn]] static void throw_capnp(std::string description);
  [[noreturn]] static void throw_utf8(std::string description);
  [[noreturn]] static void throw_schema_enum(std::uint16_t value);

 private:
  PackageError(Kind kind, std::string detail);
  Kind kind_;
  std::string detail_;
};

}  // namespace mox_package
