#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mox_base/little_endian.hpp>
#include <mox_base/log.hpp>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/exchange_blocks.hpp>
#include <mox_driver/loader.hpp>
#include <mox_driver/registers.hpp>
#include <mox_driver/signals.hpp>
#include <mox_emulator/emulated_device.hpp>
#include <mox_emulator/xxh3_stream.hpp>
#include <utility>

namespace mox_emulator {
namespace {

namespace rq = mox_driver::request;
using namespace mox_driver;  // register offsets and argument blocks

// What a busy HSP register reads while the device is not ready.
constexpr std::uint32_t kBusyMark = 0x2;

// The CCSR word after reset: the loading bits 0x402 and two others, so that
// masking and restoring are both visible.
constexpr std::uint32_t kInitialCcsr = 0x30402;
// Bits of the autoloader control word.
constexpr std::uint32_t kControlLastMask = 0x3f;
constexpr std::uint32_t kControlTransfer = 0x100000;
constexpr std::uint32_t kControlTilesShift = 9;
constexpr std::uint32_t kControlTilesMask = 0x7ff;
constexpr std::uint32_t kSizeTransfer = 0x2000000;
constexpr std::uint32_t kSizeReplicate = 0x209c000;

// What every process does first, in this order: attach and set the ID (open), then
// the initialization sequence.
constexpr std::uint64_t kBringUp[] = {rq::ATTACH,       rq::SET_ID,           rq::STOP_MONITORING,
                                      rq::MAILBOX,      rq::START_MONITORING, rq::ACCUMULATE_ERRORS,
                                      rq::NOTIFY_RESET, rq::SET_SECONDARY_ID};

// The specified timeouts and poll interval, the model's own: a driver whose constants
// drift from them is what the bounds of the waits catch.
constexpr std::chrono::nanoseconds kMarkTimeout = std::chrono::seconds(10);
constexpr std::chrono::nanoseconds kAutoloaderTimeout = std::chrono::seconds(2);
constexpr std::chrono::nanoseconds kPollInterval = std::chrono::microseconds(100);

std::chrono::nanoseconds timeout_of(std::size_t kind) {
  return kind == 0 ? kMarkTimeout : kAutoloaderTimeout;
}

const char* errno_name(int code) {
  switch (code) {
    case EIO:
      return "EIO";
    case ENOMEM:
      return "ENOMEM";
    case ENOTTY:
      return "ENOTTY";
    case EFAULT:
      return "EFAULT";
    case EBUSY:
      return "EBUSY";
  }
  return "error";
}

// Forwards the seam to the model. Calls of a killed process reach the model only to
// be dropped.
class EmulatedNode final : public DeviceNode {
 public:
  explicit EmulatedNode(std::shared_ptr<EmulatedDevice> device) : device_(std::move(device)) {}
  EmulatedNode(const EmulatedNode&) = delete;
  EmulatedNode& operator=(const EmulatedNode&) = delete;
  ~EmulatedNode() override {
    try {
      device_->close_process();
    } catch (...) {  // a trace file that fails now has nobody to tell
    }
  }
  int request(std::uint64_t number, std::uintptr_t argument) override {
    return device_->request(number, argument);
  }
  void fence() override { device_->fence(); }
  std::uint32_t load(std::uint32_t offset) override { return device_->load(offset); }
  void store(std::uint32_t offset, std::uint32_t value) override { device_->store(offset, value); }
  std::chrono::nanoseconds now() override { return device_->now(); }
  void pause(std::chrono::microseconds duration) override { device_->pause(duration); }
  const char* pending_interrupt() override { return device_->pending_interrupt(); }

 private:
  std::shared_ptr<EmulatedDevice> device_;
};

template <typename T>
T read_block(std::uintptr_t address) {
  T value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof(T));
  return value;
}

}  // namespace

EmulatedDevice::EmulatedDevice(Options options)
    : options_(std::move(options)),
      latencies_(options_.seed, 1),
      busy_periods_(options_.seed, 2),
      read_times_(options_.seed, 3),
      tails_(options_.seed, 4),
      fault_draws_(options_.seed, 5),
      config_(CONFIG_BAR_SIZE / 4, 0),
      stale_(options_.stale_attach.begin(), options_.stale_attach.end()) {
  if (!options_.trace_path.empty()) {
    trace_file_ = std::fopen(options_.trace_path.c_str(), "w");
    if (trace_file_ == nullptr) DriverError::throw_io("open device trace", errno);
  }
  if (!options_.images_dir.empty()) {
    // Asked to write the images: a folder that cannot be made fails at once.
    std::error_code error;
    std::filesystem::create_directories(options_.images_dir, error);
    if (error) {
      if (trace_file_ != nullptr) std::fclose(trace_file_);
      DriverError::throw_io("create emulated tile image folder", error.value());
    }
  }
  word(REG_CCSR) = kInitialCcsr;
  for (std::uint32_t i = 0; i < 16; ++i)
    word(mox_driver::xb::address(i)) = mox_driver::xb::control(i >> 3);
}

EmulatedDevice::~EmulatedDevice() {
  if (trace_file_ != nullptr) std::fclose(trace_file_);
}

std::unique_ptr<DeviceNode> EmulatedDevice::node() {
  // A new process: its bring-up starts over.
  ++processes_;
  bringup_ = 0;
  setup_written_ = false;
  killed_ = false;
  return std::make_unique<EmulatedNode>(shared_from_this());
}

void EmulatedDevice::record(std::string line) {
  ++trace_lines_;
  fingerprint_ = XXH3_64bits_withSeed(line.data(), line.size(), fingerprint_);
  if (trace_file_ != nullptr) {
    std::fputs(line.c_str(), trace_file_);
    std::fputc('\n', trace_file_);
    if (std::fflush(trace_file_) != 0 || std::ferror(trace_file_) != 0) {
      const int code = errno != 0 ? errno : EIO;
      std::fclose(trace_file_);
      trace_file_ = nullptr;  // reported once; the run ends with this error
      DriverError::throw_io("write device trace", code);
    }
  }
  if (options_.keep_trace) trace_.push_back(std::move(line));
}

bool EmulatedDevice::inject(const char* name, bool fixed, const std::optional<std::uint64_t>& rate,
                            std::string detail) {
  if (!fixed && !(rate && fault_draws_.chance(1, *rate))) return false;
  record(fmt::format("inject {} {}", name, detail));
  injected_.push_back({name, std::move(detail), trace_lines_});
  return true;
}

void EmulatedDevice::fault(std::string text) {
  mox_log::emit("mox_emulator", mox_log::Level::Warn, "emulated device fault", {{"fault", text}});
  record("fault " + text);
  faults_.push_back(std::move(text));
}

std::uint32_t EmulatedDevice::offset_of(Line line) {
  return line == kMark ? REG_HSP_MARK : REG_HSP_HOST_SYNC;
}

std::chrono::nanoseconds EmulatedDevice::draw(const MicrosecondRange& range, Random& random) {
  if (options_.tail_rate && tails_.chance(1, *options_.tail_rate)) {
    return draw_from(options_.tail_us, tails_);
  }
  return draw_from(range, random);
}

std::chrono::nanoseconds EmulatedDevice::draw_from(const MicrosecondRange& range, Random& random) {
  if (range.exponential) {
    // -mean * ln(u) for u uniform in (0, 1]; glibc's log is correctly rounded, so a
    // seed draws the same durations on every machine that runs it.
    const double u = static_cast<double>((random.next() >> 11) + 1) * 0x1.0p-53;
    const double drawn = -std::log(u) * static_cast<double>(range.high);
    const auto capped = std::min<double>(drawn, static_cast<double>(Options::kMaxDurationUs));
    return std::chrono::microseconds(std::max(range.low, static_cast<std::uint64_t>(capped)));
  }
  return std::chrono::microseconds(range.low == range.high ? range.low
                                                           : random.between(range.low, range.high));
}

void EmulatedDevice::schedule(std::chrono::nanoseconds delay, Action action, Line line,
                              std::uint64_t generation) {
  events_.push_back({now_ + delay, event_order_++, action, line, generation});
  std::push_heap(events_.begin(), events_.end(), [](const Event& a, const Event& b) {
    return std::tie(a.due, a.order) > std::tie(b.due, b.order);
  });
}

void EmulatedDevice::advance() {
  const auto later = [](const Event& a, const Event& b) {
    return std::tie(a.due, a.order) > std::tie(b.due, b.order);
  };
  while (!events_.empty() && events_.front().due <= now_) {
    std::pop_heap(events_.begin(), events_.end(), later);
    const Event event = events_.back();
    events_.pop_back();
    fire(event);
  }
}

void EmulatedDevice::fire(const Event& event) {
  auto& state = lines_[event.line];
  const auto reg = offset_of(event.line);
  switch (event.action) {
    case Action::AutoloaderDone:
      word(REG_AUTOLOADER_CONTROL) &= ~AUTOLOADER_BUSY;
      note_answer();
      return;
    case Action::BusyEnd:
      if (state.busy == event.generation) {
        state.busy.reset();
        word(reg) = 0;
      }
      return;
    case Action::Dma:
    case Action::Answer:
      break;
  }
  if (!state.pending || state.pending->generation != event.generation) return;  // cancelled
  auto& handover = *state.pending;
  // Checked at the answer: a change made before the device's read that lasts is seen
  // there, and one undone before it gives the device other bytes than the host's, a
  // wrong image or result that the simulation sees. A batch is not read twice.
  if (event.action == Action::Answer && digest(handover.owned) != handover.digest) {
    return wedge(event.line, fmt::format("{}: host memory the device owns changed before the "
                                         "answer",
                                         handover.step));
  }
  if (event.action == Action::Dma) {
    handover.dma_done = true;
    if (!(this->*handover.work)()) {
      state.pending.reset();
      state.wedged = true;
    }
    return;
  }
  const bool answer = handover.answer;
  const bool busy_after = handover.busy_after;
  state.pending.reset();
  if (!answer) {
    state.wedged = true;  // stuck by option: the host sees its timeout
    return;
  }
  word(reg) = 0;
  state.last_answered = true;
  note_answer();
  if (busy_after && options_.busy_us.high != 0) {
    state.armed_busy = draw(options_.busy_us, busy_periods_);
  }
}

void EmulatedDevice::pause(std::chrono::microseconds duration) {
  if (dead_call()) return;
  // A pending signal must be asked about before the host waits another round: a
  // driver that waits on without asking keeps a user's interrupt waiting for the
  // timeout.
  if (raised_signal_ && !reported_signal_ && ++pauses_unasked_ == 1) {
    fault(
        fmt::format("signal {} pending while the host paused without asking whether it was "
                    "interrupted",
                    *raised_signal_));
  }
  now_ += duration;
  advance();
  // A signal drawn at a virtual time arrives while the host pauses.
  if (drawn_signal_due(DrawnSignal::Moment::VirtualTime,
                       static_cast<std::uint64_t>(now_.count() / 1000))) {
    raise_signal(options_.interrupt->name);
  }
}

bool EmulatedDevice::drawn_signal_due(DrawnSignal::Moment moment, std::uint64_t count) const {
  const auto& drawn = options_.interrupt;
  return !raised_signal_ && drawn && drawn->moment == moment && count >= drawn->at;
}

const char* EmulatedDevice::pending_interrupt() {
  if (reported_signal_) return reported_signal_->c_str();  // a pending signal stays pending
  const char* name = raised_signal_ ? raised_signal_->c_str() : nullptr;
  if (name == nullptr && options_.real_signals) name = mox_driver::pending_termination_signal();
  if (name != nullptr) {
    reported_signal_ = name;
    record(fmt::format("signal {}", name));
    signal_at_ = trace_lines_;
    // The host stops here: whatever it waited for is abandoned, not overdue.
    for (auto& polling : polling_) {
      if (polling) polling->interrupted = true;
    }
    abandon(kMark);
    abandon(kSync);
    return reported_signal_->c_str();
  }
  return nullptr;
}

void EmulatedDevice::forget_signal() {
  if (!raised_signal_ && !reported_signal_) return;
  options_.interrupt.reset();
  raised_signal_.reset();
  reported_signal_.reset();
}

void EmulatedDevice::raise_signal(std::string name) {
  raised_signal_ = std::move(name);
  pauses_unasked_ = 0;
}

// The device finished a step: the drawn signal may become pending now.
void EmulatedDevice::note_answer() {
  if (drawn_signal_due(DrawnSignal::Moment::Answer, ++answers_)) {
    raise_signal(options_.interrupt->name);
  }
}

// A poll of a register the host waits on: the drawn signal may become pending now.
void EmulatedDevice::note_signal_poll() {
  ++polls_;
  if (drawn_signal_due(DrawnSignal::Moment::Poll, polls_)) raise_signal(options_.interrupt->name);
}

void EmulatedDevice::check_no_signal_pending(const std::string& step) {
  if (reported_signal_) {
    fault(fmt::format("{}: handed over after the host was told of signal {}", step,
                      *reported_signal_));
  } else if (raised_signal_) {
    fault(fmt::format("{}: handed over with signal {} pending, before the host asked about it",
                      step, *raised_signal_));
  }
}

void EmulatedDevice::close_process() {
  // A process that ends on its own has ended its waits; a killed one was cut off.
  if (!killed_) end_polls();
  polling_[0].reset();
  polling_[1].reset();
  for (auto it = owners_.begin(); it != owners_.end();) {
    if (it->second != processes_) {
      ++it;
      continue;
    }
    if (!killed_) left_attached_.push_back(it->first);
    // The device stops reading the released memory: the steps that need it are lost.
    for (const Line line : {kMark, kSync}) {
      const auto& pending = lines_[line].pending;
      const auto window = attached_.find(it->first);
      if (!pending || window == attached_.end()) continue;
      for (const auto& range : pending->owned) {
        const auto at = reinterpret_cast<std::uintptr_t>(range.data());
        if (at < window->second.address + window->second.size &&
            window->second.address < at + range.size()) {
          abandon(line);
          break;
        }
      }
    }
    attached_.erase(it->first);
    it = owners_.erase(it);
  }
  killed_ = false;
}

void EmulatedDevice::kill_after(std::uint64_t calls) { kill_countdown_ = calls; }

bool EmulatedDevice::dead_call() {
  if (killed_) return true;
  if (kill_countdown_ && --*kill_countdown_ == 0) {
    kill_countdown_.reset();
    killed_ = true;
    ++kills_;
    record("kill process");
    throw ProcessKilled();
  }
  return false;
}

void EmulatedDevice::heal() {
  options_.stuck_mark.reset();
  options_.mailbox_reply = Options::kDefaultMailboxReply;
  options_.autoloader_busy.reset();
  options_.refuse_attach.reset();
  options_.fail_requests.clear();
  options_.stuck_sync.reset();
  options_.interrupt.reset();
  options_.real_signals = false;
  options_.tail_rate.reset();
  for (auto* range : {&options_.latency_us, &options_.busy_us}) {
    if (range->exponential) *range = {range->low, std::max(range->low, range->high)};
  }
  options_.stuck_mark_rate.reset();
  options_.stuck_sync_rate.reset();
  options_.autoloader_busy_rate.reset();
  options_.refuse_attach_rate.reset();
  options_.fail_request_rate.reset();
  options_.mailbox_reply_rate.reset();
  kill_countdown_.reset();
  raised_signal_.reset();
  reported_signal_.reset();
}

// The MCU reset of the initialization: the control unit, the autoloader, the
// exchange configuration and both HSP lines start over; host buffers stay attached
// (they belong to the processes, not to the device's state).
void EmulatedDevice::reset_device() {
  word(REG_CCSR) = kInitialCcsr;
  for (std::uint32_t i = 0; i < xb::INSTANCES; ++i) word(xb::address(i)) = xb::control(i >> 3);
  word(REG_HSP_MARK) = 0;
  word(REG_HSP_HOST_SYNC) = 0;
  word(REG_AUTOLOADER_CONTROL) = 0;
  fifo_.clear();
  lines_[kMark] = LineState{};
  lines_[kSync] = LineState{};
  stage_ = Stage::Idle;
  session_start_pending_ = false;
  active_.reset();
}

void EmulatedDevice::fence() {
  if (dead_call()) return;
  advance();
  end_polls();
  for (const Line line : {kMark, kSync}) {
    auto region = owned_region(line);
    const auto hash = digest(region);
    lines_[line].fenced.emplace(std::move(region), hash);
  }
}

// Whether the host changed memory the device owns is asked up to three times a step
// (at the fence, the hand-over and the answer), so it reads little: the device's own
// read checks every frame once. A range up to kWholeDigestBytes is hashed whole. A
// larger one, a batch's transport, is hashed in its first 4096 bytes (the
// descriptors) and, of each tile they describe, its first, middle and last frames
// whole, about one byte in a hundred: every write of a tile, a batch, a zeroing or a
// refill changes them. A stray write elsewhere in a payload is left to the check of
// the images the tiles received.
std::uint64_t EmulatedDevice::digest(const Region& region) {
  static constexpr std::size_t kWholeDigestBytes = 64 * 1024;
  Xxh3Stream state;
  for (const auto& range : region) {
    if (range.size() <= kWholeDigestBytes) {
      state.update(range.data(), range.size());
      continue;
    }
    state.update(range.data(), TRANSPORT_HEADER_BYTES);
    for (std::uint32_t i = 0; i < LOADER_BATCH_TILES; ++i) {
      const std::uint64_t offset = mox_base::load_le32(range.data() + 8 * i);
      const std::uint64_t count = mox_base::load_le32(range.data() + 8 * i + 4);
      if (count == 0) continue;
      for (const std::uint64_t k : {std::uint64_t{0}, count / 2, count - 1}) {
        const std::uint64_t at = offset + k * FRAME_BYTES;
        if (at < TRANSPORT_HEADER_BYTES || at + FRAME_BYTES > range.size()) continue;
        state.update(range.data() + at, FRAME_BYTES);
      }
    }
  }
  return state.digest();
}

void EmulatedDevice::note_poll(std::size_t kind, std::uint32_t offset, bool ready,
                               std::uint32_t value) {
  auto& polling = polling_[kind];
  if (polling && polling->offset != offset) end_poll(kind);
  if (ready) {
    polling.reset();
    return;
  }
  if (!polling) polling = Polling{offset, now_, now_};
  polling->last = now_;
  polling->observed = value;
  ++polling->loads;
  const auto waited = now_ - polling->first;
  const auto limit = timeout_of(kind);
  if (waited > limit + kPollInterval && !polling->overdue) {
    polling->overdue = true;
    fault(fmt::format("register {:#x} polled for {} µs, past its {} µs timeout", offset,
                      waited.count() / 1000, limit.count() / 1000));
  }
}

void EmulatedDevice::end_polls() {
  end_poll(0);
  end_poll(1);
}

// The host stopped polling a register that was not ready: it gave the wait up. A
// single load is a read-back, not a wait.
void EmulatedDevice::end_poll(std::size_t kind) {
  auto& polling = polling_[kind];
  if (!polling) return;
  const Polling ended = *polling;
  polling.reset();
  if (ended.loads < 2 || ended.interrupted) return;
  const auto waited = ended.last - ended.first;
  const auto limit = timeout_of(kind);
  if (waited < limit) {
    fault(fmt::format("register {:#x}: wait given up after {} µs, before its {} µs timeout",
                      ended.offset, waited.count() / 1000, limit.count() / 1000));
    return;
  }
  if (kind == 1) {
    give_ups_.push_back({"autoloader", ended.observed, trace_lines_});
    return;
  }
  // The step the host waited for: the last hand-over while it is unanswered, else
  // the device becoming ready for the next one.
  const Line line = ended.offset == REG_HSP_MARK ? kMark : kSync;
  const auto& state = lines_[line];
  std::string step = "ready";
  if (!state.last_answered) {
    step = state.last_step;
  } else if (line == kMark && stage_ == Stage::AwaitSentinel) {
    step = "before execute sentinel";
  }
  give_ups_.push_back({std::move(step), ended.observed & 0xffff, trace_lines_});
  abandon(line);
}

// The host has left the step it handed over: the device drops it, reads nothing
// more for it and never answers it.
void EmulatedDevice::abandon(Line line) {
  auto& state = lines_[line];
  if (!state.pending) return;
  record(fmt::format("abandoned {}", state.pending->step));
  state.pending.reset();
  state.wedged = true;
}

void EmulatedDevice::check_bringup(std::uint64_t number) {
  if (bringup_ >= std::size(kBringUp)) return;
  if (number == kBringUp[bringup_]) {
    ++bringup_;
    return;
  }
  fault(fmt::format("request {:#x} where the bring-up expects {:#x}", number, kBringUp[bringup_]));
  bringup_ = std::size(kBringUp);  // reported once a process
}

bool EmulatedDevice::initialized_for(const char* what) {
  if (bringup_ >= std::size(kBringUp)) return true;
  fault(fmt::format("{} before the device was initialized", what));
  bringup_ = std::size(kBringUp);
  return false;
}

// During loading the exchange blocks are redirected (instances 0 to 7 back on
// request id 0, 8 to 15 on 63) and CCSR has its loading bits cleared; once loading
// ends, everything is restored.
bool EmulatedDevice::check_exchange_blocks(const std::string& step, bool loading) {
  for (std::uint32_t i = 0; i < xb::INSTANCES; ++i) {
    const auto expected = xb::control(loading && i >= 8 ? 63 : i >> 3);
    const auto value = word(xb::address(i));
    if (value != expected) {
      fault(
          fmt::format("{}: exchange block {} carries {:#x}, not {:#x}", step, i, value, expected));
      return false;
    }
  }
  const bool cleared = (word(REG_CCSR) & CCSR_LOADING_BITS) == 0;
  if (cleared != loading) {
    fault(fmt::format("{}: CCSR {:#x} has its loading bits {}", step, word(REG_CCSR),
                      loading ? "set" : "cleared"));
    return false;
  }
  return true;
}

std::uint32_t EmulatedDevice::load(std::uint32_t offset) {
  if (dead_call()) return 0;
  advance();
  const auto value = word(offset);
  record(fmt::format("load {:#x} {:#x}", offset, value));
  if (offset == REG_HSP_MARK || offset == REG_HSP_HOST_SYNC) {
    const Line line = offset == REG_HSP_MARK ? kMark : kSync;
    auto& state = lines_[line];
    note_poll(0, offset, (value & 0xffff) == 0, value);
    note_signal_poll();
    // A wait has seen the answer (a store's read-back is no wait: the host goes on to
    // wait for the answer after it); a device that is not really ready yet holds the
    // register nonzero from now on for the drawn period.
    const bool read_back = std::exchange(state.read_back_due, false);
    if (!read_back && (value & 0xffff) == 0 && state.armed_busy) {
      const auto period = *state.armed_busy;
      state.armed_busy.reset();
      if (period.count() > 0) {
        state.busy = ++generation_;
        word(offset) = kBusyMark;
        schedule(period, Action::BusyEnd, line, *state.busy);
      }
    }
  } else if (offset == REG_AUTOLOADER_CONTROL) {
    note_poll(1, offset, (value & AUTOLOADER_BUSY) == 0, value);
    note_signal_poll();
  }
  return value;
}

void EmulatedDevice::store(std::uint32_t offset, std::uint32_t value) {
  if (dead_call()) return;
  advance();
  record(fmt::format("store {:#x} {:#x}", offset, value));
  end_polls();
  if ((offset == REG_AUTOLOADER_CONTROL || offset == REG_AUTOLOADER_SIZE ||
       offset == REG_AUTOLOADER_DATA) &&
      (word(REG_AUTOLOADER_CONTROL) & AUTOLOADER_BUSY) != 0) {
    fault(fmt::format("autoloader register {:#x} written while the autoloader is busy", offset));
  }
  word(offset) = value;
  if (offset == REG_HSP_MARK || offset == REG_HSP_HOST_SYNC) {
    lines_[offset == REG_HSP_MARK ? kMark : kSync].read_back_due = true;
  }
  switch (offset) {
    case REG_HOST_BUFFER_SETUP:
      setup_written_ = value == HOST_BUFFER_SETUP_VALUE;
      break;
    case REG_AUTOLOADER_DATA:
      fifo_.push_back(value);
      break;
    case REG_AUTOLOADER_CONTROL:
      on_autoloader_control(value);
      break;
    case REG_HSP_MARK:
      if ((value & 0xffff) != 0) on_mark(value & 0xffff);
      break;
    case REG_HSP_HOST_SYNC:
      if ((value & 0xffff) == 1) on_host_sync(value);
      break;
    default:
      break;
  }
}

int EmulatedDevice::request(std::uint64_t number, std::uintptr_t argument) {
  if (dead_call()) return 0;
  advance();
  end_polls();
  check_bringup(number);
  std::string line = fmt::format("request {:#x}", number);
  const int result = handle_request(number, argument, line);
  if (result != 0) line += fmt::format(" refused={}", errno_name(result));
  record(std::move(line));
  requests_.push_back({number, argument, result});
  return result;
}

int EmulatedDevice::handle_request(std::uint64_t number, std::uintptr_t argument,
                                   std::string& line) {
  // Asked where the request would fail: a fixed failure or a drawn one.
  const auto failing = [&] {
    const auto name = request_name(number);
    return name &&
           inject("fail-request",
                  std::any_of(options_.fail_requests.begin(), options_.fail_requests.end(),
                              [&](NamedRequest named) { return request_number(named) == number; }),
                  options_.fail_request_rate, std::string(*name));
  };
  switch (number) {
    case rq::ATTACH_HOST_BUFFER: {
      if (argument == 0) return EFAULT;
      const auto block = read_block<AttachBufferData>(argument);
      line += fmt::format(" index={} size={}", block.index, block.size);
      initialized_for("attach host buffer");
      if (!setup_written_) {
        fault(fmt::format("attach host buffer {} without the set-up write {:#x} before it",
                          block.index, HOST_BUFFER_SETUP_VALUE));
      }
      setup_written_ = false;  // one set-up write for each attachment
      if (inject("refuse-attach", ++attach_requests_ == options_.refuse_attach,
                 options_.refuse_attach_rate, std::to_string(block.index))) {
        return ENOMEM;
      }
      // An index an earlier process left attached stays taken until it is detached,
      // as a kernel driver keeps it; an index of this process's is replaced.
      if (stale_.contains(block.index)) return EBUSY;
      // Replacing a window the device still reads for a step moves that step's memory.
      if (attached_.contains(block.index)) check_detach(block.index, false);
      attached_[block.index] = {block.address, block.size};
      owners_[block.index] = processes_;
      return 0;
    }
    case rq::MAILBOX: {
      if (argument == 0) return EFAULT;
      const auto block = read_block<MailboxArgument>(argument);
      if (block.sent == 0 || block.received == 0) return EFAULT;
      const auto sent = read_block<MailboxMessage>(block.sent);
      line += fmt::format(" {:#x} {:#x} {:#x} {:#x} {:#x}", sent.words[0], sent.words[1],
                          sent.words[2], sent.words[3], sent.words[4]);
      if (failing()) return EIO;
      MailboxMessage reply;
      if (sent.words[0] == MCU_RESET_REQUEST) {
        reply.words[0] = options_.mailbox_reply;
        if (inject("mailbox-reply", (options_.mailbox_reply & 0xffff0000) != 0x40780000,
                   options_.mailbox_reply_rate, "reset")) {
          if ((reply.words[0] & 0xffff0000) == 0x40780000) {
            // Any upper half but the request's own.
            std::uint64_t upper = fault_draws_.between(0, 0xfffe);
            if (upper >= 0x4078) ++upper;
            reply.words[0] =
                static_cast<std::uint32_t>(upper << 16 | fault_draws_.between(0, 0xffff));
          }
        }
        reset_device();
      }
      std::memcpy(reinterpret_cast<void*>(block.received), &reply, sizeof reply);
      return 0;
    }
    case rq::SET_SECONDARY_ID: {
      if (argument == 0) return EFAULT;
      // The request number encodes an 8-byte argument, and a kernel driver copies
      // that many bytes.
      line += fmt::format(" value={:#x}", read_block<std::uint64_t>(argument));
      return failing() ? EIO : 0;
    }
    case rq::DETACH_HOST_BUFFER:
      line += fmt::format(" {:#x}", argument);
      check_detach(static_cast<std::uint32_t>(argument), false);
      attached_.erase(static_cast<std::uint32_t>(argument));
      owners_.erase(static_cast<std::uint32_t>(argument));
      stale_.erase(static_cast<std::uint32_t>(argument));
      return 0;
    case rq::DETACH_ALL_HOST_BUFFERS:
      line += fmt::format(" {:#x}", argument);
      if (failing()) return EIO;
      check_detach(0, true);
      attached_.clear();
      owners_.clear();
      stale_.clear();
      return 0;
    case rq::ATTACH:
    case rq::SET_ID:
    case rq::STOP_MONITORING:
    case rq::START_MONITORING:
    case rq::ACCUMULATE_ERRORS:
    case rq::NOTIFY_RESET:
      line += fmt::format(" {:#x}", argument);
      return failing() ? EIO : 0;
    default:
      line += fmt::format(" {:#x}", argument);
      return ENOTTY;
  }
}

void EmulatedDevice::on_autoloader_control(std::uint32_t value) {
  if ((value & AUTOLOADER_BUSY) == 0) {
    if (value == 0) fifo_.clear();  // reset: a new bootloader follows
    return;
  }
  initialized_for("autoloader start");
  check_no_signal_pending("autoloader start");
  ++autoloader_starts_;
  const auto last = value & kControlLastMask;
  const auto size = word(REG_AUTOLOADER_SIZE);
  if ((value & kControlTransfer) != 0) {
    // Transfer: the queued words become the bootloader.
    const auto words = fifo_.size();
    const auto kib = words / 256;
    if (words == 0 || words % 256 != 0 || kib > 4) {
      return fault(fmt::format("autoloader: {} queued words are not 1 to 4 KiB", words));
    }
    if (size != ((kib << 10) | kSizeTransfer)) {
      return fault(
          fmt::format("autoloader: size word {:#x} does not match {} queued words", size, words));
    }
    if (value != (((words - 1) & kControlLastMask) | kControlTransfer | AUTOLOADER_BUSY)) {
      return fault(fmt::format("autoloader: control word {:#x} does not match {} queued words",
                               value, words));
    }
    bootloader_.resize(words * 4);
    std::memcpy(bootloader_.data(), fifo_.data(), bootloader_.size());
    fifo_.clear();
  } else {
    // Replication: the transferred bootloader goes to tiles 0 .. count - 1.
    if (bootloader_.empty()) return fault("autoloader: no bootloader transferred");
    const auto kib = bootloader_.size() / 1024;
    if (size != (kib | kSizeReplicate)) {
      return fault(fmt::format("autoloader: size word {:#x} does not match a {}-byte bootloader",
                               size, bootloader_.size()));
    }
    const auto tiles = ((value >> kControlTilesShift) & kControlTilesMask) + 1;
    if (last != ((bootloader_.size() / 4 - 1) & kControlLastMask) ||
        value != (last | (tiles - 1) << kControlTilesShift | AUTOLOADER_BUSY)) {
      return fault(fmt::format("autoloader: control word {:#x} is not a replication", value));
    }
    installed_tiles_ = tiles;
    stage_ = tiles % 64 == 0 ? Stage::Loading : Stage::Idle;
    lines_[kMark] = LineState{};  // a new load: whatever the last one left is gone
    batches_ = 0;
    frames_reach_ = 0;
    images_.clear();
    received_.clear();
    digests_.clear();
    program_blocks_.clear();
    sentinel_ = false;
    final_mark_.reset();
    program_.reset();
    active_.reset();
    if (tiles % 64 != 0) {
      return fault(fmt::format("autoloader: {} tiles are not whole loader batches", tiles));
    }
  }
  if (inject("autoloader-busy",
             options_.autoloader_busy && autoloader_starts_ >= *options_.autoloader_busy,
             options_.autoloader_busy_rate, std::to_string(autoloader_starts_))) {
    return;
  }
  schedule(draw(options_.latency_us, latencies_), Action::AutoloaderDone, kMark, 0);
  advance();  // a latency of 0 finishes before the next access
}

bool EmulatedDevice::check_handover(Line line, const std::string& step, const Region& owned,
                                    std::uint64_t hash) {
  auto& state = lines_[line];
  const auto& fenced = state.fenced;
  if (state.wedged) return false;
  if (state.pending) {
    wedge(line,
          fmt::format("{}: handed over before the device answered {}", step, state.pending->step));
    return false;
  }
  if (state.busy) {
    wedge(line, fmt::format("{}: handed over while the device is busy", step));
    return false;
  }
  // Memory the device reads must have been published by a fence after the host's
  // last write to it: the same bytes, at the same places, as at the last fence.
  if (!owned.empty() &&
      (!fenced || fenced->second != hash || fenced->first.size() != owned.size() ||
       !std::equal(owned.begin(), owned.end(), fenced->first.begin(),
                   [](auto a, auto b) { return a.data() == b.data() && a.size() == b.size(); }))) {
    wedge(line,
          fmt::format("{}: handed over without a memory fence after the host's writes", step));
    return false;
  }
  return true;
}

// A fault that leaves the line's step unanswered; an empty text: already reported.
void EmulatedDevice::wedge(Line line, std::string text) {
  auto& state = lines_[line];
  state.pending.reset();
  state.busy.reset();
  state.armed_busy.reset();
  state.wedged = true;
  if (!text.empty()) fault(std::move(text));
}

void EmulatedDevice::hand_over(Line line, Handover handover) {
  handover.generation = ++generation_;
  const auto latency = draw(options_.latency_us, latencies_);
  const auto read_at = std::chrono::nanoseconds(
      latency.count() == 0 ? 0
                           : read_times_.between(0, static_cast<std::uint64_t>(latency.count())));
  const auto generation = handover.generation;
  lines_[line].last_step = handover.step;
  lines_[line].last_answered = false;
  lines_[line].pending = std::move(handover);
  schedule(read_at, Action::Dma, line, generation);
  schedule(latency, Action::Answer, line, generation);
  advance();  // a latency of 0 answers before the next access
}

void EmulatedDevice::on_mark(std::uint32_t mark) {
  const auto& stuck = options_.stuck_mark;
  using Step = StuckMark::Step;
  Handover handover;
  bool starting = false;
  bool stuck_here = false;  // by the fixed option
  switch (stage_) {
    case Stage::Loading:
      handover.step = fmt::format("batch {}", batches_);
      handover.work = &EmulatedDevice::receive_batch;
      stuck_here = stuck && stuck->step == Step::Batch && stuck->batch == batches_;
      // The execute sentinel that follows the last batch waits for the device.
      handover.busy_after = batches_ + 1 == installed_tiles_ / LOADER_BATCH_TILES;
      break;
    case Stage::AwaitSentinel:
      write_images();  // in the host's store: a failure is the store's error
      handover.step = "execute sentinel";
      handover.work = &EmulatedDevice::receive_sentinel;
      stuck_here = stuck && stuck->step == Step::Sentinel;
      break;
    case Stage::AwaitInitialSync:
      handover.step = "initial synchronization";
      handover.work = &EmulatedDevice::receive_initial_sync;
      stuck_here = stuck && stuck->step == Step::InitialSync;
      break;
    case Stage::Idle:
    case Stage::Running:
      handover.step = "session start";
      handover.work = &EmulatedDevice::answer_only;
      starting = true;
      break;
  }
  check_no_signal_pending(handover.step);
  if (!initialized_for("HSP mark hand-over") || !check_exchange_blocks(handover.step, !starting)) {
    return wedge(kMark, {});  // reported
  }
  handover.owned = owned_region(kMark);
  handover.digest = digest(handover.owned);
  if (!check_handover(kMark, handover.step, handover.owned, handover.digest)) return;
  if (!starting) {
    handover.answer = !inject("stuck-mark", stuck_here, options_.stuck_mark_rate, handover.step);
  }
  mark_value_ = mark;
  if (starting) {
    // The session start takes effect at once: the acknowledgement that follows is
    // the start's. Until the device is ready the host synchronization register
    // reads busy for a drawn period.
    session_start_pending_ = true;
    active_.reset();
    auto& sync = lines_[kSync];
    sync.pending.reset();
    sync.wedged = false;
    const auto period = options_.busy_us.high != 0 ? draw(options_.busy_us, busy_periods_)
                                                   : std::chrono::nanoseconds{0};
    if (period.count() > 0) {
      sync.busy = ++generation_;
      word(REG_HSP_HOST_SYNC) = kBusyMark;
      schedule(period, Action::BusyEnd, kSync, *sync.busy);
    }
  }
  hand_over(kMark, std::move(handover));
}

void EmulatedDevice::on_host_sync(std::uint32_t) {
  ++acknowledgements_;
  // Counted within the session, the start's first: a step names the same phase in
  // whichever process of the device's life it comes.
  session_acknowledgements_ = session_start_pending_ ? 1 : session_acknowledgements_ + 1;
  Handover handover;
  handover.step = session_start_pending_
                      ? std::string("session start acknowledgement")
                      : fmt::format("acknowledgement {}", session_acknowledgements_);
  check_no_signal_pending(handover.step);
  handover.owned = owned_region(kSync);
  handover.digest = digest(handover.owned);
  if (!check_handover(kSync, handover.step, handover.owned, handover.digest)) return;
  if (session_start_pending_) {
    session_start_pending_ = false;
    handover.work = &EmulatedDevice::answer_only;
  } else {
    handover.work = &EmulatedDevice::run_phase;
  }
  handover.answer =
      !inject("stuck-sync", options_.stuck_sync && acknowledgements_ == *options_.stuck_sync,
              options_.stuck_sync_rate, handover.step);
  handover.busy_after = true;  // the host waits for the device before every hand-over
  hand_over(kSync, std::move(handover));
}

EmulatedDevice::Region EmulatedDevice::owned_region(Line line) {
  if (line == kMark) {
    if (stage_ == Stage::Loading) return transport_region();
    if (stage_ == Stage::AwaitSentinel) {
      // The device recognises the sentinel by its descriptor area.
      const auto transport = window(TRANSPORT_BUFFER_INDEX);
      if (transport.size() < TRANSPORT_HEADER_BYTES) return {};
      return {transport.first(TRANSPORT_HEADER_BYTES)};
    }
    return {};
  }
  if (session_start_pending_) return {};
  return phase_region();
}

void EmulatedDevice::check_detach(std::uint32_t index, bool all) {
  for (const Line line : {kMark, kSync}) {
    auto& state = lines_[line];
    if (!state.pending || state.pending->dma_done) continue;
    for (const auto& [attached, window] : attached_) {
      if (!all && attached != index) continue;
      const auto begin = window.address;
      const auto end = window.address + window.size;
      for (const auto& range : state.pending->owned) {
        const auto at = reinterpret_cast<std::uintptr_t>(range.data());
        if (at < end && begin < at + range.size()) {
          return wedge(line, fmt::format("{}: host buffer {} detached while the device reads it",
                                         state.pending->step, attached));
        }
      }
    }
  }
}

std::span<std::uint8_t> EmulatedDevice::window(std::uint32_t index) {
  const auto found = attached_.find(index);
  if (found == attached_.end()) return {};
  return {reinterpret_cast<std::uint8_t*>(found->second.address), found->second.size};
}

}  // namespace mox_emulator
