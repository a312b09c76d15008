/*
 * Drives an open device node: it checks arguments, turns a nonzero request result into an Io
 * error, and builds mark handshakes and polled waits on single register accesses. open attaches
 * the device and sets its ID before the caller gets the object; initialize then resets the MCU.
 * Register traffic passes through read_config and write_config, whose offset check the node relies
 * on. The waits share one round: read the register, look for a pending signal, compare the node's
 * clock with the deadline, pause.
 */
#include <fmt/format.h>

#include <mox_base/log.hpp>
#include <mox_driver/device.hpp>
#include <mox_driver/driver_error.hpp>

#include "log_target.hpp"

namespace mox_driver {
namespace {

std::string hex_register(std::uint32_t offset) { return fmt::format("0x{:x}", offset); }

}  // namespace

// The null node makes the other overload find one through open_node.
Device Device::open(const std::string& path) { return open(path, nullptr); }

Device Device::open(const std::string& path, std::unique_ptr<DeviceNode> node) {
  mox_log::info(kLogTarget, "opening MOX device", {{"path", path}});
  // Refused before any node is opened, since a C string made from such a path would end at the NUL
  // and name another file.
  if (path.find('\0') != std::string::npos) throw DriverError::invalid("NUL in path");
  // From here the device owns the node: any failure below releases it.
  Device device(node != nullptr ? std::move(node) : open_node(path));
  device.ioctl_value(request::ATTACH, 0, "attach MOX");
  device.ioctl_value(request::SET_ID, 0, "set MOX ID");
  mox_log::info(kLogTarget, "MOX device attached", {{"path", path}});
  return device;
}

void Device::initialize() {
  mox_log::info(kLogTarget, "initializing MOX device");
  // Monitoring is stopped before the reset request goes out and started again only once the reply
  // has been accepted.
  ioctl_value(request::STOP_MONITORING, 0, "stop monitoring");
  MailboxMessage reset;
  reset.words[0] = MCU_RESET_REQUEST;
  const MailboxMessage reply = mailbox(reset);
  // Only the upper halves are compared: any reply of the form 0x4078xxxx passes, whatever its low
  // 16 bits hold.
  if ((reply.words[0] & 0xffff0000u) != (MCU_RESET_REQUEST & 0xffff0000u)) {
    throw DriverError::invalid("unexpected MCU reset response");
  }
  ioctl_value(request::START_MONITORING, 0, "start monitoring");
  ioctl_value(request::ACCUMULATE_ERRORS, 0, "accumulate errors");
  ioctl_value(request::NOTIFY_RESET, 0, "notify reset");
  // The request number encodes an 8-byte argument; a kernel driver copies that
  // many bytes, so the variable is 64 bits wide (its first four bytes are the u32 0).
  std::uint64_t secondary_id = 0;
  ioctl_pointer(request::SET_SECONDARY_ID, &secondary_id, "set secondary MOX ID");
  mox_log::info(kLogTarget, "MOX device initialized");
}

void Device::check_offset(std::uint32_t offset) {
  // The last valid word starts at 0x7fffc and ends exactly at the 0x80000 bytes of the
  // configuration space.
  if (offset % 4 != 0 || offset > MAX_CONFIG_OFFSET) {
    throw DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset));
  }
}

std::uint32_t Device::read_config(std::uint32_t offset) {
  check_offset(offset);
  return node_->load(offset);
}

void Device::write_config(std::uint32_t offset, std::uint32_t value) {
  check_offset(offset);
  node_->store(offset, value);
}

void Device::ioctl_value(std::uint64_t request, std::uint64_t value, const char* operation) {
  const int code = node_->request(request, static_cast<std::uintptr_t>(value));
  if (code != 0) DriverError::throw_io(operation, code);
}

void Device::ioctl_pointer(std::uint64_t request, const void* value, const char* operation) {
  const int code = node_->request(request, reinterpret_cast<std::uintptr_t>(value));
  if (code != 0) DriverError::throw_io(operation, code);
}

MailboxMessage Device::mailbox(const MailboxMessage& request) {
  MailboxMessage reply;
  MailboxArgument argument;
  // The argument block carries addresses, not contents: the request and the local reply must stay
  // in place until the node's request returns, and the reply is filled through its address.
  argument.sent = reinterpret_cast<std::uintptr_t>(&request);
  argument.received = reinterpret_cast<std::uintptr_t>(&reply);
  ioctl_pointer(request::MAILBOX, &argument, "MCU mailbox transaction");
  return reply;
}

void Device::write_sync_mark(std::uint32_t register_offset, std::uint32_t mark) {
  // The waits compare only the low 16 bits of a register, so a wider mark could never be observed.
  if (mark > 0xffff) throw DriverError::invalid("HSP mark out of range");
  if (register_offset != REG_HSP_MARK && register_offset != REG_HSP_HOST_SYNC) {
    throw DriverError::invalid(
        fmt::format("0x{:x} is not an HSP synchronization control register", register_offset));
  }
  // Every mark written hands the device a step: none starts once a termination
  // signal is pending.
  throw_if_interrupted();
  write_config(register_offset, mark);
  // Reading back makes sure the write has reached the device before returning.
  (void)read_config(register_offset);
}

void Device::wait_mark(std::uint32_t register_offset, std::uint32_t expected,
                       std::chrono::nanoseconds timeout) {
  wait_mark_with(register_offset, expected, timeout, [](Device&) {});
}

void Device::wait_mark_with(std::uint32_t register_offset, std::uint32_t expected,
                            std::chrono::nanoseconds timeout, const PollCallback& poll) {
  // The milliseconds are for the log alone; the deadline keeps the full nanosecond value.
  const auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  mox_log::trace(kLogTarget, "waiting for HSP mark",
                 {{"register", hex_register(register_offset)},
                  {"expected", expected},
                  {"timeout_ms", static_cast<std::uint64_t>(timeout_ms)}});
  const auto deadline = node_->now() + timeout;
  for (;;) {
    // The upper 16 bits are ignored, so an `expected` above 0xffff can never match and the wait
    // runs into its timeout.
    const std::uint32_t observed = read_config(register_offset) & 0xffff;
    if (observed == expected) {
      mox_log::trace(kLogTarget, "observed HSP mark",
                     {{"register", hex_register(register_offset)}, {"observed", observed}});
      return;
    }
    // Reached only when the mark has not arrived, so an observed mark wins over both a pending
    // signal and a passed deadline, and even a zero timeout reads the register once. The
    // callback's own running time counts towards the deadline, and whatever it throws ends the
    // wait.
    poll(*this);
    throw_if_interrupted();
    if (node_->now() >= deadline) {
      throw DriverError::timeout(fmt::format("HSP register 0x{:x}: expected {}, observed {}",
                                             register_offset, expected, observed));
    }
    node_->pause(POLL_INTERVAL);
  }
}

void Device::clear_host_sync_marks() {
  for (const std::uint32_t reg : {REG_HSP_MARK, REG_HSP_HOST_SYNC}) {
    // Goes through write_config and not write_sync_mark, so a pending termination signal does not
    // stop the clearing.
    write_config(reg, 0);
    const std::uint32_t observed = read_config(reg) & 0xffff;
    if (observed != 0) {
      throw DriverError::invalid(
          fmt::format("HSP register 0x{:x} did not clear: observed {}", reg, observed));
    }
  }
}

void Device::wait_autoloader(std::chrono::nanoseconds timeout) {
  const auto deadline = node_->now() + timeout;
  for (;;) {
    // Tested before the signal and the deadline, so an autoloader that is already idle returns at
    // once even with a zero timeout.
    if ((read_config(REG_AUTOLOADER_CONTROL) & AUTOLOADER_BUSY) == 0) return;
    throw_if_interrupted();
    if (node_->now() >= deadline) throw DriverError::timeout("hardware autoloader");
    node_->pause(POLL_INTERVAL);
  }
}

void Device::attach_buffer(std::uint32_t index, const void* address, std::uint64_t size) {
  // The size is narrowed to 32 bits below; without this limit 0x100000001 bytes would be attached
  // as 1.
  if (size > MAX_HOST_BUFFER_BYTES) throw DriverError::invalid("host buffer too large");
  if (size == 0) throw DriverError::invalid("empty host buffer");
  AttachBufferData data;
  data.index = index;
  data.size = static_cast<std::uint32_t>(size);
  data.address = reinterpret_cast<std::uintptr_t>(address);
  ioctl_pointer(request::ATTACH_HOST_BUFFER, &data, "attach host buffer");
}

void Device::fence() { node_->fence(); }

void Device::throw_if_interrupted() {
  // A null name means that no termination signal is pending.
  if (const char* name = node_->pending_interrupt()) throw DriverError::interrupted(name);
}

void Device::detach_buffer(std::uint32_t index) noexcept {
  // Called on release paths, from destructors: its outcome is ignored, and nothing
  // a node does may escape from it.
  try {
    (void)node_->request(request::DETACH_HOST_BUFFER, index);
  } catch (...) {
  }
}

void Device::detach_all_buffers() {
  // Unlike detach_buffer this throws when the node refuses, so it does not belong in a destructor.
  ioctl_value(request::DETACH_ALL_HOST_BUFFERS, 0, "detach all host buffers");
}

}  // namespace mox_driver
