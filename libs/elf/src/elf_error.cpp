/*
 * Builds the library's one exception type from a kind and a detail text, putting a prefix chosen
 * by the kind in front of the message. The link and tool factories return an error for the caller
 * to throw, while the throw_ functions raise it themselves with a cause attached.
 */
#include <mox_base/error.hpp>
#include <mox_elf/elf_error.hpp>

namespace mox_elf {
namespace {

std::string display(ElfError::Kind kind, const std::string& detail) {
  switch (kind) {
    case ElfError::Kind::Io:
      return "I/O error: " + detail;
    case ElfError::Kind::Object:
      return "object error: " + detail;
    case ElfError::Kind::Json:
      return "JSON error: " + detail;
    case ElfError::Kind::Tool:
      return "tool failed: " + detail;
    case ElfError::Kind::Link:
      return "link error: " + detail;
  }
  // Reached only by a kind value outside the enumerators; the detail then stands without a prefix.
  return detail;
}

}  // namespace

// The base class is initialized before detail_, so display reads the text before it is moved from.
ElfError::ElfError(Kind kind, std::string detail)
    : std::runtime_error(display(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

ElfError ElfError::link(std::string message) { return ElfError(Kind::Link, std::move(message)); }

ElfError ElfError::tool(std::string message) { return ElfError(Kind::Tool, std::move(message)); }

void ElfError::throw_io(const mox_base::OsError& error) {
  mox_base::throw_with_cause(ElfError(Kind::Io, error.what()), error);
}

// Wraps the number in an OsError so that both overloads give the same message form and the same
// cause.
void ElfError::throw_io(int error_number) { throw_io(mox_base::OsError(error_number)); }

void ElfError::throw_object(std::string description) {
  mox_base::throw_with_cause(ElfError(Kind::Object, description), mox_base::Message(description));
}

void ElfError::throw_json(std::string description) {
  mox_base::throw_with_cause(ElfError(Kind::Json, description), mox_base::Message(description));
}

}  // namespace mox_elf
