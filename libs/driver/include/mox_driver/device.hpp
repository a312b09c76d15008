// The system's only door to a MOX device.
//
// `Device` owns an open node (descriptor and configuration mapping for the system
// node); loaders, sessions and the runtime borrow it. Every operation blocks and
// throws DriverError. Register access goes through the node, one 32-bit access
// each; waits poll every 100 µs on the node's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mox_driver/device_node.hpp>
#include <mox_driver/registers.hpp>
#include <span>
#include <string>

namespace mox_driver {

inline constexpr std::chrono::microseconds POLL_INTERVAL{100};
inline constexpr std::chrono::seconds MARK_TIMEOUT{10};
inline constexpr std::chrono::seconds AUTOLOADER_TIMEOUT{2};
// The largest host buffer the attach request can describe (its size is a u32).
inline constexpr std::uint64_t MAX_HOST_BUFFER_BYTES = 0xffffffff;

class Device;
// Called on every unsuccessful poll round of a mark wait; throws to end the wait.
using PollCallback = std::function<void(Device&)>;

class Device {
 public:
  // Opens the node behind `path` (a registered opener's or the system node), then
  // attaches the device and sets its ID.
  static Device open(const std::string& path);
  // The same, with the same log and path check, on a node already opened for
  // `path` (an emulated device that a test or benchmark keeps inspecting).
  static Device open(const std::string& path, std::unique_ptr<DeviceNode> node);

  Device(Device&&) noexcept = default;
  Device& operator=(Device&&) noexcept = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() = default;

  void initialize();

  std::uint32_t read_config(std::uint32_t offset);
  void write_config(std::uint32_t offset, std::uint32_t value);

  MailboxMessage mailbox(const MailboxMessage& request);

  // Hands the device a step: asks for a pending termination signal (Interrupted)
  // after the mark and register checks, then writes the mark and reads it back.
  void write_sync_mark(std::uint32_t register_offset, std::uint32_t mark);
  void set_mark(std::uint32_t mark) { write_sync_mark(REG_HSP_MARK, mark); }
  void wait_mark(std::uint32_t register_offset, std::uint32_t expected,
                 std::chrono::nanoseconds timeout);
  void wait_mark_with(std::uint32_t register_offset, std::uint32_t expected,
                      std::chrono::nanoseconds timeout, const PollCallback& poll);
  void clear_host_sync_marks();
  void wait_autoloader(std::chrono::nanoseconds timeout);
  void replay_configuration(std::span<const std::uint8_t> bytes);

  // A full memory fence through the node: the host's writes to pinned memory are
  // ordered before the next register store. Issued before every hand-over that
  // follows such writes.
  void fence();

  // Throws Interrupted when the node reports a pending termination signal (see
  // DeviceNode::pending_interrupt); asked in every round of a wait and before every
  // hand-over of a step (a mark written, an autoloader start), so a blocked
  // termination request ends the operation through the release paths before the
  // device is given more work.
  void throw_if_interrupted();

  void attach_buffer(std::uint32_t index, const void* address, std::uint64_t size);
  void detach_buffer(std::uint32_t index) noexcept;
  void detach_all_buffers();

 private:
  explicit Device(std::unique_ptr<DeviceNode> node) : node_(std::move(node)) {}
  // Invalid "configuration offset 0x{offset}" unless a word at `offset` lies inside
  // the configuration space and is aligned.
  static void check_offset(std::uint32_t offset);
  // A control request with a value or a pointer argument; a refusal is Io naming
  // `operation`.
  void ioctl_value(std::uint64_t request, std::uint64_t value, const char* operation);
  void ioctl_pointer(std::uint64_t request, const void* value, const char* operation);
  std::unique_ptr<DeviceNode> node_;
};

// How many bytes of a configuration image to read, given its first bytes: the header,
// then the length its count states and one byte more, so that an image too long is
// seen as such without reading the rest of it; nothing more once the magic is wrong.
std::uint64_t configuration_read_length(std::span<const std::uint8_t> prefix);

}  // namespace mox_driver
