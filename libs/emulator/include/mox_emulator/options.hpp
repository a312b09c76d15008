// Options of the emulated device, as written after "emu:" in a device string:
// comma-separated names, some with "=value". Parsing checks every option and its
// value; opening files (trace, images) is left to the device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mox_emulator {

// Control requests that `fail-request=NAME` can make fail with EIO.
enum class NamedRequest {
  Attach,
  SetId,
  Mailbox,
  StopMonitoring,
  StartMonitoring,
  AccumulateErrors,
  NotifyReset,
  SetSecondaryId,
  DetachAll,
};

// Which mark hand-over the device never answers (`stuck-mark=`).
struct StuckMark {
  enum class Step { Batch, Sentinel, InitialSync };
  Step step = Step::Batch;
  std::uint64_t batch = 0;  // for Step::Batch, 0-based
};

// A termination signal that becomes pending at a drawn moment (`interrupt=`).
struct DrawnSignal {
  // What `at` counts: the host's polls (1-based), µs of the device's virtual time, or
  // the device's answers (1-based).
  enum class Moment { Poll, VirtualTime, Answer };
  std::string name;  // "SIGINT", "SIGTERM" or "SIGHUP"
  std::uint64_t at = 1;
  Moment moment = Moment::Poll;
  bool operator==(const DrawnSignal&) const = default;
};

// A duration in virtual microseconds: drawn uniformly from [low, high] (low == high
// is fixed), or with `exponential` as max(low, an exponential draw of mean high),
// whose long tail now and then reaches far beyond the mean.
struct MicrosecondRange {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  bool exponential = false;
  bool operator==(const MicrosecondRange&) const = default;
};

struct Options {
  static constexpr std::uint64_t kDefaultLatencyUs = 300;
  static constexpr std::uint32_t kDefaultMailboxReply = 0x40780001;
  static constexpr std::uint64_t kDefaultSeed = 0x6d6f78;  // "mox"
  // The longest duration an option may give: far beyond every driver timeout, and
  // far from the limit of the virtual clock (nanoseconds in 64 bits).
  static constexpr std::uint64_t kMaxDurationUs = 1'000'000'000'000;

  std::uint64_t seed = kDefaultSeed;
  MicrosecondRange latency_us{kDefaultLatencyUs, kDefaultLatencyUs};
  MicrosecondRange busy_us;  // {0, 0}: never busy on its own
  // Rare delays: one in `tail_rate` latencies and busy periods takes a duration
  // drawn from `tail_us` instead (`tail-rate=N`, `tail-us=A..B`), such as one past
  // the driver's 2 s and 10 s timeouts.
  std::optional<std::uint64_t> tail_rate;
  MicrosecondRange tail_us{15'000'000, 15'000'000};
  std::optional<StuckMark> stuck_mark;
  std::uint32_t mailbox_reply = kDefaultMailboxReply;
  std::optional<std::uint64_t> autoloader_busy;  // from this start on (1-based)
  std::optional<std::uint64_t> refuse_attach;    // this attach request (1-based)
  std::vector<NamedRequest> fail_requests;
  bool frame_check = true;
  std::string trace_path;                   // empty: no trace file
  std::string images_dir;                   // empty: no image files
  std::optional<std::uint64_t> stuck_sync;  // this acknowledgement (1-based)
  // Host buffer indices an earlier process left attached (`stale-attach=I/J/...`).
  std::vector<std::uint32_t> stale_attach;
  // A signal the emulated process receives (`interrupt=NAME@N`): from the host's N-th
  // poll (a load of an HSP register or of the autoloader control) on, NAME is
  // pending; with `interrupt=NAME@Nus`, from N µs of virtual time on (it arrives
  // while the host pauses, wherever its waits stand); with `interrupt=NAME@answerN`,
  // from the device's N-th answer on (a mark or acknowledgement answered, the
  // autoloader done), as the host is about to see its step done.
  std::optional<DrawnSignal> interrupt;
  // Swarm faults: each site of a kind fails with a chance of one in the kind's rate,
  // drawn from the device's own fault stream (`stuck-mark-rate=N`: each batch,
  // execute sentinel and initial synchronization hand-over is never answered;
  // `stuck-sync-rate=N`: each acknowledgement; `autoloader-busy-rate=N`: each
  // autoloader start never finishes; `refuse-attach-rate=N`: each host buffer attach
  // is refused with ENOMEM; `fail-request-rate=N`: each request a `fail-request` may
  // name fails with EIO; `mailbox-reply-rate=N`: each MCU reset reply carries a drawn
  // wrong upper half). Several kinds may be on at once, and meet in one run.
  std::optional<std::uint64_t> stuck_mark_rate;
  std::optional<std::uint64_t> stuck_sync_rate;
  std::optional<std::uint64_t> autoloader_busy_rate;
  std::optional<std::uint64_t> refuse_attach_rate;
  std::optional<std::uint64_t> fail_request_rate;
  std::optional<std::uint64_t> mailbox_reply_rate;
  // Whether the process's real pending signals count too (`real-signals`): off, a
  // run sees only the signals its options give, whatever reaches the process.
  bool real_signals = false;

  // Not options of the device string: what the model keeps for a test to inspect.
  // Without them the model's memory stays flat however long it runs.
  bool keep_trace = false;   // every trace line, in `trace()`
  bool keep_images = false;  // every received tile image, in `received_images()`
  // A hash of each received tile's payload, in `received_digests()`: the one read of
  // every payload byte the device makes, done only when asked.
  bool keep_digests = false;

  // Parses the text after "emu:". Throws DriverError (Invalid) naming the option.
  static Options parse(std::string_view text);
};

// The request number `fail-request` names.
std::uint64_t request_number(NamedRequest request);
// The `fail-request` name of a request number, or nothing for a request it cannot name.
std::optional<std::string_view> request_name(std::uint64_t number);

}  // namespace mox_emulator
