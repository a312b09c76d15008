// What the emulated device saw, for the tests, the device simulation and the
// benchmarks: its trace, faults, requests, attachments, received images and the
// state of its loading, session and processes. The driver and the command line see
// only the seam.
#pragma once

#include <cstdint>
#include <map>
#include <mox_emulator/emulated_device.hpp>
#include <optional>
#include <string>
#include <vector>

namespace mox_emulator {

class EmulatedDeviceInternal {
 public:
  using Device = EmulatedDevice;

  static const Options& options(const Device& d) { return d.options_; }
  // A word of the configuration space as the device holds it.
  static std::uint32_t register_value(const Device& d, std::uint32_t offset) {
    return d.config_.at(offset / 4);
  }
  // Every trace line, when `keep_trace` is set; the trace file gets them anyway.
  static const std::vector<std::string>& trace(const Device& d) { return d.trace_; }
  // A hash of every trace line so far, kept always: equal runs give equal values.
  static std::uint64_t trace_fingerprint(const Device& d) { return d.fingerprint_; }
  // Raw random numbers the device drew (latencies, busy periods, read times, tails,
  // swarm faults).
  static std::uint64_t random_draws(const Device& d) {
    return d.latencies_.draws() + d.busy_periods_.draws() + d.read_times_.draws() +
           d.tails_.draws() + d.fault_draws_.draws();
  }
  // The host's protocol faults the device saw, in order.
  static const std::vector<std::string>& faults(const Device& d) { return d.faults_; }
  static const std::map<std::uint32_t, HostWindow>& attached(const Device& d) {
    return d.attached_;
  }
  static const std::vector<RequestRecord>& requests(const Device& d) { return d.requests_; }
  // Payload bytes of every frame each physical tile received, when `keep_images` is
  // set.
  static const std::map<std::uint32_t, std::vector<std::uint8_t>>& received_images(
      const Device& d) {
    return d.images_;
  }
  // A 64-bit XXH3 hash of each received tile's payload bytes, when `keep_digests` is
  // set.
  static const std::map<std::uint32_t, std::uint64_t>& received_digests(const Device& d) {
    return d.digests_;
  }
  static const std::vector<std::uint8_t>& bootloader(const Device& d) { return d.bootloader_; }
  static std::uint32_t installed_tiles(const Device& d) { return d.installed_tiles_; }
  static std::uint64_t batches_received(const Device& d) { return d.batches_; }
  static bool sentinel_received(const Device& d) { return d.sentinel_; }
  static std::optional<std::uint32_t> final_mark(const Device& d) { return d.final_mark_; }
  static const std::optional<Program>& program(const Device& d) { return d.program_; }
  static std::uint64_t acknowledgements(const Device& d) { return d.acknowledgements_; }
  static std::uint64_t calls_completed(const Device& d) { return d.calls_completed_; }
  // The signal the device reported when the driver asked, if it reported one, and
  // the trace line count then.
  static const std::optional<std::string>& reported_signal(const Device& d) {
    return d.reported_signal_;
  }
  static std::uint64_t signal_at(const Device& d) { return d.signal_at_; }
  // The steps the host gave up on after waiting out their timeout, in order.
  static const std::vector<EmulatedDevice::GiveUp>& give_ups(const Device& d) {
    return d.give_ups_;
  }
  // The injected faults that fired, in order.
  static const std::vector<EmulatedDevice::Injected>& injected(const Device& d) {
    return d.injected_;
  }
  // Processes: how many opened the node, how many
  // were killed so far (a kill can land in a release path that swallows every
  // exception, a detach: that process then runs on with every call dropped, and only
  // this count tells that it died), and the host buffer indices that processes which
  // ended on their own left attached.
  static std::uint64_t processes(const Device& d) { return d.processes_; }
  static std::uint64_t kills(const Device& d) { return d.kills_; }
  static const std::vector<std::uint32_t>& left_attached(const Device& d) {
    return d.left_attached_;
  }
};

}  // namespace mox_emulator
