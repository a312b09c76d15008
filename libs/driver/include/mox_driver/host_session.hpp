// A host exchange session: the application's host pages laid out in one pinned
// arena, attached to the device, and the handshakes of the session start and of each
// host call on the host synchronization register.
//
// The session borrows the device and must not outlive it. Destroying it detaches its
// pages, last attached first, before the arena is unmapped. The single steps of the
// handshake and the deferred forms of a call, which only tests drive, are in the
// driver's internal header host_session_internal.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <mox_driver/device.hpp>
#include <mox_driver/host_buffer.hpp>
#include <mox_driver/host_transfer.hpp>
#include <mox_package/application.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace mox_driver {

class HostSession {
 public:
  // Lays the protocol's pages out in one arena of pinned, zero-filled memory, each
  // page at the first system page boundary after the one before. Nothing is attached
  // until `start`. Invalid when the page size or the layout cannot be used.
  HostSession(Device& device, mox_package::HostExchange protocol);
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession();

  // The session start: the start mark, the wait for the device, every page attached
  // in the protocol's attach order, and the acknowledged start. The first failure
  // ends it unchanged; what was attached stays attached until destruction.
  void start();
  // Runs the call named `name` with `input` (exactly the call's input length) through
  // its phases and returns its output. A call whose slices share page memory streams
  // its batches between the phases. Invalid before `start` or for an unknown name;
  // a phase the device does not answer is a Timeout naming the call and the phase.
  std::vector<std::uint8_t> invoke(std::string_view name, std::span<const std::uint8_t> input);

 private:
  friend class HostSessionInternal;

  HostSession(Device& device, mox_package::HostExchange protocol, long page_size);

  void attach();
  void acknowledge_device();
  void write_command(const mox_package::HostCall& call);
  void drive_handshake(const mox_package::HostCall& call);
  std::vector<std::uint8_t> drive(const mox_package::HostCall& call);
  mox_package::HostCall prepare(std::string_view name, std::span<const std::uint8_t> input);
  std::vector<std::uint8_t> collect(const mox_package::HostCall& call);
  mox_package::HostCall invoke_streaming_deferred_with_poll(std::string_view name,
                                                            std::span<const std::uint8_t> input,
                                                            const PollCallback& poll);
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
