#include <pthread.h>
#include <signal.h>

#include <mox_driver/device.hpp>
#include <mox_driver/driver_error.hpp>

namespace mox_driver {

void block_device_interrupt_signals() {
  sigset_t all;
  if (sigfillset(&all) != 0) throw_io_error("block device interrupt signals");
  const int code = pthread_sigmask(SIG_BLOCK, &all, nullptr);
  if (code != 0) DriverError::throw_io("block device interrupt signals", code);
}

}  // namespace mox_driver
