/*
 * Builds the driver's errors, each with a prefixed text for what() and a bare detail kept beside
 * it. The package and ELF throwers take no argument: they rethrow the exception being handled to
 * learn its type, then nest it as the cause.
 */
#include <cerrno>
#include <exception>
#include <mox_base/error.hpp>
#include <mox_driver/driver_error.hpp>
#include <mox_elf/elf_error.hpp>
#include <mox_package/package_error.hpp>

namespace mox_driver {

DriverError::DriverError(Kind kind, std::string display, std::string detail, int os_error)
    : std::runtime_error(std::move(display)),
      kind_(kind),
      detail_(std::move(detail)),
      os_error_(os_error) {}

DriverError DriverError::invalid(std::string text) {
  return DriverError(Kind::Invalid, "invalid device data: " + text, text);
}

DriverError DriverError::timeout(std::string text) {
  return DriverError(Kind::Timeout, "device timeout: " + text, text);
}

DriverError DriverError::interrupted(std::string signal_name) {
  return DriverError(Kind::Interrupted, "interrupted by signal " + signal_name, signal_name);
}

void DriverError::throw_io(const char* operation, int code) {
  const mox_base::OsError cause(code);
  mox_base::throw_with_cause(
      DriverError(Kind::Io, std::string(operation) + ": " + cause.what(), operation, code), cause);
}

void DriverError::throw_package() {
  try {
    // Needs an exception in flight, as a bare throw without one ends the process; exceptions of
    // other types pass through unchanged.
    throw;
  } catch (const mox_package::PackageError& error) {
    std::throw_with_nested(
        DriverError(Kind::Package, std::string("package error: ") + error.what(), error.what()));
  }
}

void DriverError::throw_elf() {
  try {
    throw;
  } catch (const mox_elf::ElfError& error) {
    std::throw_with_nested(
        DriverError(Kind::Elf, std::string("ELF error: ") + error.what(), error.what()));
  }
}

// Reads errno at once, so call it before anything else can overwrite the failed call's code.
void throw_io_error(const char* operation) { DriverError::throw_io(operation, errno); }

}  // namespace mox_driver
