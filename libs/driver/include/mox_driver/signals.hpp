// Signals around device work: all of them blocked for the thread, so nothing
// interrupts a device operation half-way, and a pending termination request turned
// into an error where the driver waits and before it hands the device a step.
#pragma once

namespace mox_driver {

// Blocks every signal for the calling thread.
void block_device_interrupt_signals();

// The first of SIGINT, SIGTERM and SIGHUP that is pending for the calling thread
// (blocked and not yet taken), or null; the signal stays pending. Throws Io
// "examine pending signals" when the set cannot be read.
const char* pending_termination_signal();

// Throws Interrupted when SIGINT, SIGTERM or SIGHUP is pending (blocked and not yet
// taken), checked in that order; the signal stays pending. The driver asks in every
// round of its waits and before every hand-over of a step, so a blocked termination
// request ends the operation through the ordinary release paths, before the device
// is given more work, instead of being lost until the run ends.
void throw_if_interrupted();

}  // namespace mox_driver
