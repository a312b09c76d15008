// The error type of the device driver.
//
// Kinds and display texts:
//   Io       "{operation}: {OS error}"          (cause: the OS error)
//   Invalid  "invalid device data: {text}"      (no cause)
//   Timeout  "device timeout: {text}"           (no cause)
//   Package  "package error: {package error}"   (cause: the PackageError)
//   Elf      "ELF error: {reader's error}"      (cause: the ElfError)
//   Interrupted "interrupted by signal {name}"  (no cause)
// Kinds with a cause are thrown nested, so std::rethrow_if_nested reaches it.
#pragma once

#include <stdexcept>
#include <string>

namespace mox_driver {

class DriverError : public std::runtime_error {
 public:
  enum class Kind { Io, Invalid, Timeout, Package, Elf, Interrupted };

  Kind kind() const noexcept { return kind_; }
  // The operation text of an Io error, the text of Invalid and Timeout, the signal's
  // name of Interrupted.
  const std::string& detail() const noexcept { return detail_; }
  // The OS error number of an Io error, else 0.
  int os_error() const noexcept { return os_error_; }

  static DriverError invalid(std::string text);
  static DriverError timeout(std::string text);
  // A termination signal ("SIGINT", "SIGTERM", "SIGHUP") is pending.
  static DriverError interrupted(std::string signal_name);

  // Throws Io with the OS error `code` as its cause.
  [[noreturn]] static void throw_io(const char* operation, int code);
  // Throws Package or Elf around the exception being handled, which must be a
  // PackageError or an ElfError respectively.
  [[noreturn]] static void throw_package();
  [[noreturn]] static void throw_elf();

 private:
  DriverError(Kind kind, std::string display, std::string detail, int os_error = 0);
  Kind kind_;
  std::string detail_;
  int os_error_ = 0;
};

// Io with the calling thread's last OS error, thrown.
[[noreturn]] void throw_io_error(const char* operation);

}  // namespace mox_driver
