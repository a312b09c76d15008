// device-probe, load, host-run.
#include "handlers.hpp"

namespace mox_stack {

void device_probe(const DeviceProbe&) { unavailable("device-probe"); }
void load(const Load&) { unavailable("load"); }
void host_run(const HostRun&) { unavailable("host-run"); }

}  // namespace mox_stack
