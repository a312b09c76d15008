/*
 * Blocks signals in the calling thread and turns a pending SIGINT, SIGTERM or SIGHUP into an
 * exception when polled. Blocking must come first, since an unblocked signal is delivered instead
 * of staying pending.
 */
#include <pthread.h>
#include <signal.h>

#include <mox_driver/driver_error.hpp>
#include <mox_driver/signals.hpp>
#include <utility>

namespace mox_driver {

void block_device_interrupt_signals() {
  sigset_t all;
  if (sigfillset(&all) != 0) throw_io_error("block device interrupt signals");
  const int code = pthread_sigmask(SIG_BLOCK, &all, nullptr);
  if (code != 0) DriverError::throw_io("block device interrupt signals", code);
}

const char* pending_termination_signal() {
  sigset_t pending;
  if (sigpending(&pending) != 0) throw_io_error("examine pending signals");
  constexpr std::pair<int, const char*> kTermination[] = {
      {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [number, name] : kTermination) {
    // Nothing consumes the signal, so later calls report it again; with several pending, the
    // table's order decides.
    if (sigismember(&pending, number) == 1) return name;
  }
  return nullptr;
}

void throw_if_interrupted() {
  if (const char* name = pending_termination_signal()) throw DriverError::interrupted(name);
}

}  // namespace mox_driver
