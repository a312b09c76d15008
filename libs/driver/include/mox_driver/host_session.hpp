// A host exchange session: the application's host pages laid out in one pinned
// arena, attached to the device, and the handshakes of the session start and of each
// host call on the host synchronization register.
//
// The session borrows the device and must not outlive it. Destroying it detaches its
// pages, last attached first, before the arena is unmapped.
#pragma once

#include <cstdint>
#include <functional>
#include <mox_driver/device.hpp>
#include <mox_driver/host_buffer.hpp>
#include <mox_driver/host_transfer.hpp>
#include <mox_package/application.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mox_driver {

class HostSession {
 public:
  HostSession(Device& device, mox_package::HostExchange protocol);
  // The same with a given system page size (a power of two), for tests of the layout.
  HostSession(Device& device, mox_package::HostExchange protocol, long page_size);
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession();

  void start();
  void attach();
  void acknowledge_device();
  void write_command(const mox_package::HostCall& call);
  void drive_handshake(const mox_package::HostCall& call);
  std::vector<std::uint8_t> drive(const mox_package::HostCall& call);

  std::vector<std::uint8_t> invoke(std::string_view name, std::span<const std::uint8_t> input);
  mox_package::HostCall prepare(std::string_view name, std::span<const std::uint8_t> input);
  std::vector<std::uint8_t> collect(const mox_package::HostCall& call);
  mox_package::HostCall invoke_streaming_deferred(std::string_view name,
                                                  std::span<const std::uint8_t> input);
  mox_package::HostCall invoke_streaming_deferred_with_poll(std::string_view name,
                                                            std::span<const std::uint8_t> input,
                                                            const PollCallback& poll);

  const mox_package::HostExchange& protocol() const noexcept { return protocol_; }
  const HostPageMap& pages() const noexcept { return pages_; }
  const std::vector<std::uint32_t>& attached_pages() const noexcept { return attached_pages_; }
  std::span<const std::uint8_t> storage() const noexcept { return storage_.bytes(); }

 private:
  // Detaches the pages this session attached, last first, and forgets them.
  void detach_pages();
  // The first call named `name`; Invalid "unknown host call {name}" when none is.
  const mox_package::HostCall& call_named(std::string_view name) const;
  void require_attached() const;
  // Inputs, poison and command word of a non-streaming call.
  void stage(const mox_package::HostCall& call, std::span<const std::uint8_t> input);
  // The streaming path of an attached session, for a call of the protocol.
  void stream(const mox_package::HostCall& call, std::span<const std::uint8_t> input,
              const PollCallback& poll);
  // Phases 0 .. phases-1: wait until the device is ready, `transfer(p)`, hand the
  // phase over, wait for the answer; a failure of that last wait is a Timeout
  // naming the call and the phase.
  void run_phases(const mox_package::HostCall& call, const PollCallback& poll,
                  const std::function<void(std::uint32_t)>& transfer);

  Device& device_;
  mox_package::HostExchange protocol_;
  HostPageMap pages_;
  HostBuffer storage_;
  std::vector<std::uint32_t> attached_pages_;
  std::optional<StreamedOutput> streamed_output_;
};

}  // namespace mox_driver
