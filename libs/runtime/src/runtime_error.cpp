/*
 * Rethrows the DriverError being handled and nests it in a RuntimeError; outside a handler the
 * bare throw would terminate.
 */
#include <exception>
#include <mox_driver/driver_error.hpp>
#include <mox_runtime/runtime_error.hpp>
#include <string>

namespace mox_runtime {

void RuntimeError::throw_driver() {
  try {
    throw;
  } catch (const mox_driver::DriverError& error) {
    std::throw_with_nested(RuntimeError(std::string("driver error: ") + error.what()));
  }
}

}  // namespace mox_runtime
