// The error type of the runtime: one kind, Driver, displayed as
// "driver error: {driver error}" with the DriverError as its cause.
#pragma once

#include <stdexcept>

namespace mox_runtime {

class RuntimeError : public std::runtime_error {
 public:
  enum class Kind { Driver };
  Kind kind() const noexcept { return Kind::Driver; }

  // Throws Driver around the DriverError being handled.
  [[noreturn]] static void throw_driver();

 private:
  using std::runtime_error::runtime_error;
};

}  // namespace mox_runtime
