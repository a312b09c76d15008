// A host exchange session: the application's host pages laid out in one pinned
// arena, attached to the device, and the handshakes of the session start and of each
// host call on the host synchronization register.
//
// The session borrows the device and must not outlive it. Destroying it detaches its
// pages, last attached first, before the arena is unmapped.
#pragma once

#include <cstdint>
#include <mox_driver/device.hpp>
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
  const mox_package::HostCall* find_call(std::string_view name) const;
  void require_attached() const;

  Device& device_;
  mox_package::HostExchange protocol_;
  HostPageMap pages_;
  HostBuffer storage_;
  std::vector<std::uint32_t> attached_pages_;
  std::optional<StreamedOutput> streamed_output_;
};

}  // namespace mox_driver
