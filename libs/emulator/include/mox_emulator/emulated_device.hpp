// The emulated MOX device: a deterministic, single-threaded simulator of the device
// side of the driver's seam. It reacts in the caller's thread to stores, loads,
// control requests, fences and pauses; pausing advances its virtual clock at once,
// so the device's answers and the driver's timeouts cost no real time.
//
// It holds a 0x80000-byte configuration space, the table of attached host buffers
// (read and written directly, as DMA would), the hardware autoloader, the secondary
// loader that checks and receives framed tile images batch by batch, and the host
// side: session start, the host synchronization ping-pong and the emulated
// application program (program.hpp).
//
// Timing comes from one seed (options.hpp): every reaction finishes after a latency
// drawn in its range; the device reads (and writes) host memory at a point drawn
// inside that window, not at the hand-over; after some answers it goes busy again
// for a drawn period. It checks the host's side of the protocol: a hand-over while
// busy or before the last one was answered, host memory the device owns changed
// between a hand-over and its answer, a hand-over without a fence after the host's
// writes, a detach of memory the device is still reading, a step handed over while
// the process has a termination signal pending unasked. Every fault is logged at
// WARN, traced, and leaves the step unanswered, so the host sees its timeout.
//
// The model is shared: `node()` hands the driver a node that keeps it alive, and
// tests keep inspecting it after the driver's Device is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mox_driver/device_node.hpp>
#include <mox_emulator/options.hpp>
#include <mox_emulator/program.hpp>
#include <mox_emulator/random.hpp>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace mox_emulator {

struct HostWindow {
  std::uint64_t address = 0;
  std::uint32_t size = 0;
  bool operator==(const HostWindow&) const = default;
};

// Thrown by a node call of a process the device kills (`kill_after`): the driver is
// abandoned wherever it was, as a killed process would be.
struct ProcessKilled : std::runtime_error {
  ProcessKilled() : std::runtime_error("process killed") {}
};

struct RequestRecord {
  std::uint64_t number = 0;
  std::uint64_t argument = 0;  // the value, or the argument block's address
  int result = 0;              // 0, or the OS error number returned
};

class EmulatedDevice : public std::enable_shared_from_this<EmulatedDevice> {
 public:
  // Opens the trace file when the options name one (Io "open device trace").
  explicit EmulatedDevice(Options options);
  EmulatedDevice(const EmulatedDevice&) = delete;
  EmulatedDevice& operator=(const EmulatedDevice&) = delete;
  ~EmulatedDevice();

  // A node that shares this model; the model must be owned by a shared_ptr.
  std::unique_ptr<mox_driver::DeviceNode> node();

  // The seam, as the node forwards it.
  int request(std::uint64_t number, std::uintptr_t argument);
  std::uint32_t load(std::uint32_t offset);
  void store(std::uint32_t offset, std::uint32_t value);
  void fence();
  std::chrono::nanoseconds now() const { return now_; }
  void pause(std::chrono::microseconds duration);
  // The signal the emulated process has pending: a raised one, the option's from its
  // moment on, or (with `real_signals`) the process's own; each call is one check.
  const char* pending_interrupt();
  // The process holding the node closes it (the node's destruction calls this).
  // Closing releases every host buffer that process attached, as a kernel driver
  // must once the pinned memory's owner is gone: the device drops the steps that
  // read them. What a process that ended on its own left attached is recorded
  // (see emulated_device_internal.hpp); a killed process leaves nothing behind either way.
  void close_process();
  // Kills the process that holds the node at the `calls`-th node call from now,
  // whichever process makes it (a load, store, request, fence or pause; 1 = the
  // next): that call throws
  // ProcessKilled, and every later call of the process does nothing (loads read
  // 0), while its objects are torn down, until it closes the node.
  void kill_after(std::uint64_t calls);
  // Turns the injected faults, rare delays (the tails and the exponential draws' long
  // ones: such a range becomes uniform up to its mean) and signals off, so that the
  // next process runs against a healthy device (the same model, as it was left).
  void heal();
  // The process that got a signal is gone: the next one starts without it, and the
  // option's drawn signal has been delivered.
  void forget_signal();
  // Makes a termination signal pending from the next check on, as a user's
  // interrupt of a process with every signal blocked would.
  void raise_signal(std::string name);

  // A step the host gave up on after waiting out its timeout: the step's name
  // ("batch 3", "execute sentinel", "acknowledgement 7" (counted from the session
  // start's, 1), "autoloader", ...) and the register value the host saw last.
  struct GiveUp {
    std::string step;
    std::uint32_t observed = 0;
    std::uint64_t at = 0;  // the trace line count when the host gave up
  };
  // An injected fault that fired, fixed or drawn: the option's name without "-rate"
  // ("stuck-mark", "fail-request", ...), what it hit (a step, a request's
  // `fail-request` name, an attach's index) and the trace line count then. Every one
  // ends the process that meets it: at once with the request's error, or through the
  // host's timeout on the step it left unanswered.
  struct Injected {
    std::string fault;
    std::string detail;
    std::uint64_t at = 0;
  };

 private:
  // What the device saw, for tests (emulated_device_internal.hpp).
  friend class EmulatedDeviceInternal;

  enum class Stage { Idle, Loading, AwaitSentinel, AwaitInitialSync, Running };
  // The two HSP registers that carry hand-overs.
  enum Line : std::size_t { kMark = 0, kSync = 1 };
  using Region = std::vector<std::span<const std::uint8_t>>;  // host memory, in order
  enum class Action { AutoloaderDone, Dma, Answer, BusyEnd };
  struct Event {
    std::chrono::nanoseconds due;
    std::uint64_t order;  // equal times keep scheduling order
    Action action;
    Line line;
    std::uint64_t generation;  // of the hand-over or busy period it belongs to
  };
  // One hand-over the device has not answered yet.
  struct Handover {
    std::uint64_t generation = 0;
    std::string step;      // names the step in fault texts
    Region owned;          // host memory the device reads for it
    std::uint64_t digest;  // of `owned` at the hand-over
    bool dma_done = false;
    bool (EmulatedDevice::*work)() = nullptr;  // at the read time; false: a fault
    bool answer = true;                        // false: stuck by option
    bool busy_after = false;                   // may go busy once the host saw the answer
  };
  struct LineState {
    std::optional<Handover> pending;
    std::optional<std::chrono::nanoseconds> armed_busy;      // busy period after the answer
    std::optional<std::uint64_t> busy;                       // generation of the busy period
    std::optional<std::pair<Region, std::uint64_t>> fenced;  // owned memory at the last fence
    bool wedged = false;        // a protocol fault: never answered again
    std::string last_step;      // the last hand-over on the line
    bool last_answered = true;  // whether the device answered it
    // The host stored to the register and has not loaded it since: its next load is
    // the store's read-back, not a wait that sees the answer.
    bool read_back_due = false;
  };
  struct ActiveCall {
    const ProgramCall* call = nullptr;
    std::uint32_t phase = 0;  // the next phase handed over
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> output;
    bool computed = false;
  };

  void advance();
  void fire(const Event& event);
  void schedule(std::chrono::nanoseconds delay, Action action, Line line, std::uint64_t generation);
  std::chrono::nanoseconds draw(const MicrosecondRange& range, Random& random);
  std::chrono::nanoseconds draw_from(const MicrosecondRange& range, Random& random);
  void record(std::string line);
  void fault(std::string text);
  std::uint32_t& word(std::uint32_t offset) { return config_[offset / 4]; }
  static std::uint32_t offset_of(Line line);
  void note_poll(std::size_t kind, std::uint32_t offset, bool ready, std::uint32_t value);
  void end_polls();
  void end_poll(std::size_t kind);
  void abandon(Line line);
  // The host's own rules: bring-up order, set-up write before attaching, the
  // exchange configuration at hand-overs.
  void check_bringup(std::uint64_t number);
  bool initialized_for(const char* what);
  bool check_exchange_blocks(const std::string& step, bool loading);

  int handle_request(std::uint64_t number, std::uintptr_t argument, std::string& line);
  void on_autoloader_control(std::uint32_t value);
  void on_mark(std::uint32_t value);
  void on_host_sync(std::uint32_t value);
  bool check_handover(Line line, const std::string& step, const Region& owned,
                      std::uint64_t digest);
  void hand_over(Line line, Handover handover);
  void wedge(Line line, std::string text);
  void check_detach(std::uint32_t index, bool all);

  // Host memory the next hand-over on `line` would read, as memory stands now.
  Region owned_region(Line line);
  static std::uint64_t digest(const Region& region);

  // Secondary loader (secondary_loader.cpp).
  Region transport_region();
  bool receive_batch();
  bool receive_sentinel();
  bool receive_initial_sync();
  bool finish_loading();
  void write_images();
  std::span<std::uint8_t> window(std::uint32_t index);

  // Host side (host_side.cpp).
  Region phase_region();
  bool answer_only() { return true; }
  bool run_phase();
  bool copy_slices(const ProgramCall& call, std::span<const ProgramSlice> slices, bool to_host,
                   std::vector<std::uint8_t>& string);

  Options options_;
  Random latencies_;
  Random busy_periods_;
  Random read_times_;
  Random tails_;
  Random fault_draws_;             // whether a swarm fault fires at its site
  std::uint64_t trace_lines_ = 0;  // trace lines recorded
  std::vector<Injected> injected_;
  std::uint64_t signal_at_ = 0;
  // Whether the fault `name` fires here: `fixed` (its option names this site) or,
  // with a rate, a draw; a fault that fires is recorded and traced.
  bool inject(const char* name, bool fixed, const std::optional<std::uint64_t>& rate,
              std::string detail);
  std::vector<std::uint32_t> config_;
  std::chrono::nanoseconds now_{0};
  std::vector<Event> events_;  // a min-heap on (due, order)
  std::uint64_t event_order_ = 0;
  std::uint64_t generation_ = 0;
  LineState lines_[2];
  // A run of polls of one register that found the device not ready (kind 0: an HSP
  // register, 1: the autoloader).
  struct Polling {
    std::uint32_t offset = 0;
    std::chrono::nanoseconds first{0};
    std::chrono::nanoseconds last{0};
    std::uint64_t loads = 0;
    std::uint32_t observed = 0;
    bool interrupted = false;  // a signal was reported while it ran
    bool overdue = false;      // already reported as past its timeout
  };
  std::optional<Polling> polling_[2];
  std::vector<GiveUp> give_ups_;
  std::size_t bringup_ = 0;  // requests of the bring-up sequence seen in order
  bool setup_written_ = false;
  bool killed_ = false;
  std::uint64_t kills_ = 0;
  std::optional<std::uint64_t> kill_countdown_;
  std::uint64_t processes_ = 0;
  std::map<std::uint32_t, std::uint64_t> owners_;  // attached index -> process (0: earlier)
  std::vector<std::uint32_t> left_attached_;
  // Whether the calling process is dead; counts a call towards a drawn kill.
  bool dead_call();
  void reset_device();
  std::vector<std::string> trace_;
  std::uint64_t fingerprint_ = 0;
  std::vector<std::string> faults_;
  std::FILE* trace_file_ = nullptr;
  std::vector<RequestRecord> requests_;
  std::map<std::uint32_t, HostWindow> attached_;
  std::set<std::uint32_t> stale_;
  std::uint64_t attach_requests_ = 0;
  std::optional<std::string> raised_signal_;
  std::uint64_t polls_ = 0;           // loads of the HSP registers and the autoloader control
  std::uint64_t pauses_unasked_ = 0;  // pauses since a signal became pending, unasked
  std::uint64_t answers_ = 0;         // steps the device finished
  void note_signal_poll();
  void note_answer();
  // Whether the option's signal becomes pending at this moment's count.
  bool drawn_signal_due(DrawnSignal::Moment moment, std::uint64_t count) const;
  // A step handed over (a mark, an acknowledgement, an autoloader start) while the
  // process has a signal pending: the host asks before it gives the device more
  // work, and stops once told.
  void check_no_signal_pending(const std::string& step);
  std::optional<std::string> reported_signal_;

  std::vector<std::uint32_t> fifo_;
  std::vector<std::uint8_t> bootloader_;
  std::uint64_t autoloader_starts_ = 0;
  std::uint32_t installed_tiles_ = 0;

  Stage stage_ = Stage::Idle;
  std::uint64_t batches_ = 0;
  std::uint64_t frames_reach_ = 0;  // the furthest end of frames of this load's batches
  std::uint32_t mark_value_ = 0;    // the mark of the pending hand-over
  std::map<std::uint32_t, std::vector<std::uint8_t>> images_;
  std::set<std::uint32_t> received_;  // physical tiles of this load's batches so far
  std::map<std::uint32_t, std::uint64_t> digests_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> program_blocks_;
  bool sentinel_ = false;
  std::optional<std::uint32_t> final_mark_;

  std::optional<Program> program_;
  bool session_start_pending_ = false;
  std::uint64_t acknowledgements_ = 0;
  std::uint64_t session_acknowledgements_ = 0;  // since the last session start, its own first
  std::optional<ActiveCall> active_;
  std::uint64_t calls_completed_ = 0;
};

// Makes device paths that begin with "emu:" open an emulated device whose options
// are the rest of the path.
void register_emulator();

}  // namespace mox_emulator
