// The driver's one door to a device: the kernel side of an open device node.
//
// A node answers control requests, one 32-bit load or store at a configuration
// offset, and keeps the time base the driver's waits run on. The system node
// (system_node.hpp) is the real device file; other implementations (the emulated
// device) live outside the driver and are reached through `register_node_opener`.
// Nothing in the driver knows which kind it holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace mox_driver {

class DeviceNode {
 public:
  virtual ~DeviceNode() = default;

  // One control request. `argument` is the request's value, or the address of its
  // argument block for the requests that take a pointer. Returns 0 on success, else
  // the OS error number.
  virtual int request(std::uint64_t number, std::uintptr_t argument) = 0;

  // One 32-bit access at a byte offset of the configuration space; the offset has
  // already been checked (a multiple of 4, at most 0x7fffc).
  virtual std::uint32_t load(std::uint32_t offset) = 0;
  virtual void store(std::uint32_t offset, std::uint32_t value) = 0;

  // A full memory fence: the host's writes to memory the device reads (the
  // transport, the host pages) are ordered before any later register store. The
  // driver issues it before every hand-over that follows such writes.
  virtual void fence() = 0;

  // The monotonic time base of every wait, and the pause between two polls.
  virtual std::chrono::nanoseconds now() = 0;
  virtual void pause(std::chrono::microseconds duration) = 0;

  // Asked in every round of the driver's waits and before every hand-over: the name
  // of a termination signal ("SIGINT", "SIGTERM", "SIGHUP") pending for the process
  // that holds the node, or null. The system node asks the process's real pending
  // set; an emulated node answers for the process it emulates, so a simulated run
  // sees only the signals it draws.
  virtual const char* pending_interrupt() = 0;
};

// Opens the node behind a device path; throws DriverError.
using NodeOpener = std::function<std::unique_ptr<DeviceNode>(const std::string& path)>;

// Paths that begin with `prefix` are opened by `opener` instead of the system node.
// Meant for start-up, before any device is opened; a later registration of the same
// prefix replaces the earlier one.
void register_node_opener(std::string prefix, NodeOpener opener);

// The node for `path`: a registered opener whose prefix starts the path, else the
// system device node.
std::unique_ptr<DeviceNode> open_node(const std::string& path);

}  // namespace mox_driver
