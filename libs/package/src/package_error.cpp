/*
 * Turns a failure's kind and detail text into one exception whose message is the detail behind a
 * prefix chosen by kind.
 */
#include <fmt/format.h>

#include <mox_base/error.hpp>
#include <mox_package/package_error.hpp>

namespace mox_package {
namespace {

std::string display(PackageError::Kind kind, const std::string& detail) {
  switch (kind) {
    case PackageError::Kind::Capnp:
      return "Cap'n Proto error: " + detail;
    case PackageError::Kind::Utf8:
      return "invalid UTF-8 text: " + detail;
    case PackageError::Kind::SchemaEnum:
      return "unknown schema enum value: " + detail;
    case PackageError::Kind::Invalid:
      return "invalid package: " + detail;
  }
  // Reached for a kind without a case above: the detail then stands without a prefix.
  return detail;
}

}  // namespace

// The base class is initialised before the members, so display() reads the detail before it is
// moved into detail_.
PackageError::PackageError(Kind kind, std::string detail)
    : std::runtime_error(display(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

PackageError PackageError::invalid(std::string message) {
  return PackageError(Kind::Invalid, std::move(message));
}

void PackageError::throw_capnp(std::string description) {
  mox_base::throw_with_cause(PackageError(Kind::Capnp, description),
                             mox_base::Message(description));
}

void PackageError::throw_utf8(std::string description) {
  mox_base::throw_with_cause(PackageError(Kind::Utf8, description), mox_base::Message(description));
}

// For value 7 the detail is "enumerant 7 is not present in the schema", and the message puts
// "unknown schema enum value: " before it.
void PackageError::throw_schema_enum(std::uint16_t value) {
  std::string description = fmt::format("enumerant {} is not present in the schema", value);
  mox_base::throw_with_cause(PackageError(Kind::SchemaEnum, description),
                             mox_base::Message(description));
}

}  // namespace mox_package
