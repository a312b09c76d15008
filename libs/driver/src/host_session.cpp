/*
 * Runs host exchange calls over one arena of pages that the device attaches. The constructor
 * places the protocol's pages in the arena; start then trades marks with the device and attaches
 * them, which invoke and the deferred streaming call require. A plain call has its inputs,
 * poisoned outputs and command word staged up front, while a streaming call moves its batches
 * between phases of the same phase loop. Both hand over through one sync register, where the host
 * writes 1 and waits for 0. Results leave through collect, which takes streamed_output_ if a
 * streaming call left one and otherwise reads the arena.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <mox_base/little_endian.hpp>
#include <mox_base/log.hpp>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/host_session.hpp>
#include <optional>
#include <utility>

#include "log_target.hpp"

namespace mox_driver {
namespace {

// Pages in list order, each at the first page boundary after the one before.
HostPageMap lay_out(const mox_package::HostExchange& protocol, long page_size) {
  // The masks below round correctly only for a power of two.
  if (page_size <= 0 || (page_size & (page_size - 1)) != 0) {
    throw DriverError::invalid("invalid host page size");
  }
  const auto granule = static_cast<std::uint64_t>(page_size);
  HostPageMap pages;
  std::uint64_t offset = 0;
  for (const auto& page : protocol.pages) {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // Rounds the offset up to a page boundary, refusing a wrap in either sum: with 4096-byte
    // pages, offset 5000 becomes 9095, which masks down to 8192.
    if (__builtin_add_overflow(offset, granule - 1, &start) ||
        __builtin_add_overflow(start & ~(granule - 1), page.size, &end)) {
      throw DriverError::invalid("host page arena is too large");
    }
    start &= ~(granule - 1);
    pages[page.index] = {start, page.size};  // a later duplicate index wins
    offset = end;
  }
  // The device can never attach a page larger than a u32 of bytes: refused before the
  // arena is populated for it.
  for (const auto& page : protocol.pages) {
    if (page.size > MAX_HOST_BUFFER_BYTES) throw DriverError::invalid("host buffer too large");
  }
  return pages;
}

// The end of the last page placed, at least 1 byte.
std::uint64_t arena_size(const mox_package::HostExchange& protocol, const HostPageMap& pages) {
  // mmap refuses a length of zero, so a protocol without pages still gets one byte.
  if (protocol.pages.empty()) return 1;
  // The last list entry owns its index even among duplicates, because later entries overwrite
  // earlier ones, so this range ends the arena.
  const HostPageRange& last = pages.at(protocol.pages.back().index);
  return std::max<std::uint64_t>(last.offset + last.size, 1);
}

}  // namespace

HostSession::HostSession(Device& device, mox_package::HostExchange protocol)
    : HostSession(device, std::move(protocol), sysconf(_SC_PAGESIZE)) {}

// Each initializer reads the one before it, and members are initialized in declaration order, so
// protocol_, pages_ and storage_ must be declared in that order.
HostSession::HostSession(Device& device, mox_package::HostExchange protocol, long page_size)
    : device_(device),
      protocol_(std::move(protocol)),
      pages_(lay_out(protocol_, page_size)),
      storage_(HostBuffer::create(arena_size(protocol_, pages_))) {}

// The body runs before the members are destroyed, so the pages are detached while storage_ is
// still mapped.
HostSession::~HostSession() { detach_pages(); }

void HostSession::detach_pages() {
  for (auto index = attached_pages_.rbegin(); index != attached_pages_.rend(); ++index) {
    device_.detach_buffer(*index);
  }
  attached_pages_.clear();
}

void HostSession::attach() {
  mox_log::info(kLogTarget, "attaching host exchange pages",
                {{"pages", static_cast<std::uint64_t>(protocol_.attach_order.size())}});
  device_.detach_all_buffers();
  // Nothing is attached any more, whatever an earlier attach left in the list.
  attached_pages_.clear();
  for (const std::uint32_t index : protocol_.attach_order) {
    const auto page = pages_.find(index);
    if (page == pages_.end())
      throw DriverError::invalid(fmt::format("missing host page {}", index));
    device_.write_config(REG_HOST_BUFFER_SETUP, HOST_BUFFER_SETUP_VALUE);
    try {
      // The device receives an address inside storage_, so the arena must stay mapped until the
      // page is detached.
      device_.attach_buffer(index, storage_.data() + page->second.offset, page->second.size);
    } catch (const DriverError&) {
      // The refused page is not in the list yet, so this undoes just the earlier ones, newest
      // first, and leaves the list empty for require_attached to see.
      detach_pages();
      throw;
    }
    attached_pages_.push_back(index);
  }
}

void HostSession::acknowledge_device() { device_.write_sync_mark(REG_HSP_HOST_SYNC, 1); }

void HostSession::start() {
  mox_log::info(kLogTarget, "starting host exchange session",
                {{"startup_mark", protocol_.startup_mark}});
  device_.write_config(REG_HOST_BUFFER_SETUP, HOST_BUFFER_SETUP_VALUE);
  device_.set_mark(1);
  // The pages are attached only once the device has answered the first mark; the acknowledgement
  // after attach then tells it they are there.
  device_.wait_mark(REG_HSP_HOST_SYNC, 0, MARK_TIMEOUT);
  attach();
  acknowledge_device();
  device_.wait_mark(REG_HSP_HOST_SYNC, 0, MARK_TIMEOUT);
  mox_log::info(kLogTarget, "host exchange session started");
}

void HostSession::write_command(const mox_package::HostCall& call) {
  const auto page = pages_.find(protocol_.command_page);
  if (page == pages_.end()) throw DriverError::invalid("missing command page");
  const std::uint64_t at = page->second.offset + protocol_.command_offset;
  // The first test keeps the subtraction from wrapping. In a page of 10 bytes, offset 6 leaves
  // room for the 4-byte word and offset 7 does not.
  if (protocol_.command_offset > page->second.size ||
      page->second.size - protocol_.command_offset < 4) {
    throw DriverError::invalid("command word outside the command page");
  }
  mox_base::store_le<4>(storage_.data() + at, call.command);
  // Orders the command word before the sync mark that later hands the call to the device.
  device_.fence();
}

void HostSession::drive_handshake(const mox_package::HostCall& call) {
  mox_log::info(kLogTarget, "invoking host exchange call",
                {{"call", call.name}, {"command", call.command}, {"phases", call.phases}});
  // Both callbacks do nothing, so the call's bytes must already be staged.
  run_phases(
      call, [](Device&) {}, [](std::uint32_t) {});
}

void HostSession::run_phases(const mox_package::HostCall& call, const PollCallback& poll,
                             const std::function<void(std::uint32_t)>& transfer) {
  // A pending termination signal ends the call at the next acknowledgement at the
  // latest (write_sync_mark asks), however quickly the device answers.
  for (std::uint32_t p = 0; p < call.phases; ++p) {
    device_.wait_mark_with(REG_HSP_HOST_SYNC, 0, MARK_TIMEOUT, poll);
    // Runs while the register reads 0 and before the host's next mark, so the bytes moved for
    // phase p are in place when the device is told to go on.
    transfer(p);
    acknowledge_device();
    try {
      device_.wait_mark_with(REG_HSP_HOST_SYNC, 0, MARK_TIMEOUT, poll);
    } catch (const DriverError& error) {
      if (error.kind() == DriverError::Kind::Interrupted) throw;  // an interrupt is no timeout
      // Any other driver error from this second wait becomes a timeout naming the phase, counted
      // from 0; errors of the first wait pass through as they are.
      throw DriverError::timeout(
          fmt::format("host call {} phase {}/{}: {}", call.name, p, call.phases, error.what()));
    }
  }
}

std::vector<std::uint8_t> HostSession::drive(const mox_package::HostCall& call) {
  drive_handshake(call);
  auto output = collect(call);
  mox_log::info(kLogTarget, "host exchange call completed",
                {{"call", call.name}, {"output_bytes", static_cast<std::uint64_t>(output.size())}});
  return output;
}

// Calls: plain calls staged and driven through their phases, streaming calls moving
// their batches between phases.

using mox_package::HostCall;

// The first call with the name wins. The reference points into protocol_, so it lives no longer
// than the session.
const HostCall& HostSession::call_named(std::string_view name) const {
  for (const auto& call : protocol_.calls) {
    if (call.name == name) return call;
  }
  throw DriverError::invalid(fmt::format("unknown host call {}", name));
}

void HostSession::require_attached() const {
  // attach adds one entry per page in the order and a refusal empties the list, so equal counts
  // mean that the attachment completed.
  if (attached_pages_.size() != protocol_.attach_order.size()) {
    throw DriverError::invalid("host session not attached");
  }
}

std::vector<std::uint8_t> HostSession::invoke(std::string_view name,
                                              std::span<const std::uint8_t> input) {
  require_attached();
  const HostCall& call = call_named(name);
  if (host_call_reuses_storage(call)) {
    stream(call, input, [](Device&) {});
    return collect(call);
  }
  stage(call, input);
  return drive(call);
}

HostCall HostSession::prepare(std::string_view name, std::span<const std::uint8_t> input) {
  const HostCall& call = call_named(name);
  stage(call, input);
  return call;
}

void HostSession::stage(const HostCall& call, std::span<const std::uint8_t> input) {
  check_output_gaps(call);
  // Inputs first, then the poison: where the two overlap the poison wins.
  copy_input(storage_.bytes_mut(), pages_, call, input);
  poison_output(storage_.bytes_mut(), pages_, call);
  // Goes last, so neither inputs nor poison can overwrite the command word.
  write_command(call);
}

std::vector<std::uint8_t> HostSession::collect(const HostCall& call) {
  // Taking the state out also clears it, so the next plain call reads the arena instead of old
  // captures.
  std::optional<StreamedOutput> streamed = std::exchange(streamed_output_, std::nullopt);
  if (!streamed) return copy_output(storage_.bytes(), pages_, call);
  // Reads the outputs no phase captured, such as a batch the device finished in the last phase.
  for (std::uint64_t i = streamed->captured; i < call.outputs.size(); ++i) {
    capture_output_slice(storage_.bytes(), pages_, call.outputs[i], *streamed);
  }
  return std::move(streamed->buffer);
}

HostCall HostSession::invoke_streaming_deferred_with_poll(std::string_view name,
                                                          std::span<const std::uint8_t> input,
                                                          const PollCallback& poll) {
  require_attached();
  const HostCall& call = call_named(name);
  stream(call, input, poll);
  return call;
}

void HostSession::stream(const HostCall& call, std::span<const std::uint8_t> input,
                         const PollCallback& poll) {
  check_input_length(call, input);
  const auto input_batches = host_batch_ranges(call.input_batch_ends);
  const auto output_batches = host_batch_ranges(call.output_batch_ends);
  const std::uint64_t n_in = input_batches.size();
  const std::uint64_t n_out = output_batches.size();
  // Every even phase past 2(nI + nO) would name an output batch that does not exist.
  const std::uint64_t phase_limit = 2 * (n_in + n_out + 1);
  // With 2 input batches and 1 output batch the limit is 8: phases 0 and 2 copy inputs, 4 moves
  // nothing, 6 captures the output. Phase 8 would ask for a second output batch.
  if (call.phases > phase_limit) {
    throw DriverError::invalid(fmt::format(
        "host call {} has {} phases; its {} input and {} output batches allow at most {}",
        call.name, call.phases, n_in, n_out, phase_limit));
  }
  check_output_gaps(call);
  // Replaces whatever an earlier streaming call left uncollected.
  streamed_output_ = StreamedOutput{std::vector<std::uint8_t>(host_output_length(call), 0), 0};
  try {
    write_command(call);
    mox_log::info(kLogTarget, "invoking streaming host exchange call",
                  {{"call", call.name}, {"command", call.command}, {"phases", call.phases}});
    run_phases(call, poll, [&](std::uint32_t p) {
      if (p % 2 != 0) return;  // odd phases move nothing
      const std::uint64_t k = p / 2;
      if (k < n_in) {
        for (std::uint64_t s = input_batches[k].first; s < input_batches[k].second; ++s) {
          copy_input_slice(storage_.bytes_mut(), pages_, call.inputs[s], input);
        }
      } else if (const std::uint64_t j = k - n_in; j > 0) {
        // Phase 2 * n_in has j = 0 and captures nothing; output batch 0 is read one even phase
        // later, hence j - 1.
        for (std::uint64_t s = output_batches[j - 1].first; s < output_batches[j - 1].second; ++s) {
          capture_output_slice(storage_.bytes(), pages_, call.outputs[s], *streamed_output_);
        }
      }
      // Orders copied inputs before the acknowledgement that run_phases writes next.
      device_.fence();
    });
  } catch (...) {
    // A failed call leaves nothing behind for the next call's collect.
    streamed_output_.reset();
    throw;
  }
}

}  // namespace mox_driver
