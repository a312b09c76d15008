// HostSession's single steps and inspection, for the driver's tests, the device
// simulation and the benchmarks: the session start and a call taken apart, a call
// run without collecting its output, and the arena's layout. The runtime and the
// command line use only the public interface.
#pragma once

#include <cstdint>
#include <mox_driver/host_session.hpp>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace mox_driver {

class HostSessionInternal {
 public:
  // A session laid out for the given system page size (a power of two).
  static HostSession with_page_size(Device& device, mox_package::HostExchange protocol,
                                    long page_size) {
    return HostSession(device, std::move(protocol), page_size);
  }

  // Detaches everything, then attaches the pages in attach order, each after the
  // set-up write; a refused attachment detaches the pages attached before it.
  static void attach(HostSession& session) { session.attach(); }
  // One hand-over on the host synchronization register (written, then read back).
  static void acknowledge_device(HostSession& session) { session.acknowledge_device(); }
  // The call's command word into the command page, then a memory fence.
  static void write_command(HostSession& session, const mox_package::HostCall& call) {
    session.write_command(call);
  }
  // Inputs copied, outputs poisoned, command word written: a non-streaming call
  // ready for its phases. Returns a copy of the call.
  static mox_package::HostCall prepare(HostSession& session, std::string_view name,
                                       std::span<const std::uint8_t> input) {
    return session.prepare(name, input);
  }
  // The call's phases, without moving any bytes.
  static void drive_handshake(HostSession& session, const mox_package::HostCall& call) {
    session.drive_handshake(call);
  }
  // The phases, then the output collected.
  static std::vector<std::uint8_t> drive(HostSession& session, const mox_package::HostCall& call) {
    return session.drive(call);
  }
  // The output of the last call: what a streaming call captured, the rest read now.
  static std::vector<std::uint8_t> collect(HostSession& session,
                                           const mox_package::HostCall& call) {
    return session.collect(call);
  }
  // A call streamed through all its phases, `poll` called on every unsuccessful poll
  // round; its output waits for `collect`.
  static mox_package::HostCall invoke_streaming_deferred(
      HostSession& session, std::string_view name, std::span<const std::uint8_t> input,
      const PollCallback& poll = [](Device&) {}) {
    return session.invoke_streaming_deferred_with_poll(name, input, poll);
  }

  static const HostPageMap& pages(const HostSession& session) { return session.pages_; }
  static const std::vector<std::uint32_t>& attached_pages(const HostSession& session) {
    return session.attached_pages_;
  }
  static std::span<const std::uint8_t> storage(const HostSession& session) {
    return session.storage_.bytes();
  }
};

}  // namespace mox_driver
