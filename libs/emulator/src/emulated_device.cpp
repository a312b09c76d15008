#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mox_base/log.hpp>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/loader.hpp>
#include <mox_driver/registers.hpp>
#include <mox_emulator/emulated_device.hpp>

namespace mox_emulator {
namespace {

namespace rq = mox_driver::request;
using namespace mox_driver;  // register offsets and argument blocks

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
  }
  return "error";
}

class EmulatedNode final : public DeviceNode {
 public:
  explicit EmulatedNode(std::shared_ptr<EmulatedDevice> device) : device_(std::move(device)) {}
  int request(std::uint64_t number, std::uintptr_t argument) override {
    return device_->request(number, argument);
  }
  std::uint32_t load(std::uint32_t offset) override { return device_->load(offset); }
  void store(std::uint32_t offset, std::uint32_t value) override { device_->store(offset, value); }
  std::chrono::nanoseconds now() override { return device_->now(); }
  void pause(std::chrono::microseconds duration) override { device_->pause(duration); }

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
    : options_(std::move(options)), config_(CONFIG_BAR_SIZE / 4, 0) {
  if (!options_.trace_path.empty()) {
    trace_file_ = std::fopen(options_.trace_path.c_str(), "w");
    if (trace_file_ == nullptr) DriverError::throw_io("open device trace", errno);
  }
  word(REG_CCSR) = kInitialCcsr;
  for (std::uint32_t i = 0; i < 16; ++i)
    word(mox_driver::xb::address(i)) = mox_driver::xb::control(i >> 3);
}

EmulatedDevice::~EmulatedDevice() {
  if (trace_file_ != nullptr) std::fclose(trace_file_);
}

std::unique_ptr<DeviceNode> EmulatedDevice::node() {
  return std::make_unique<EmulatedNode>(shared_from_this());
}

std::uint32_t EmulatedDevice::register_value(std::uint32_t offset) const {
  return config_.at(offset / 4);
}

void EmulatedDevice::record(std::string line) {
  if (trace_file_ != nullptr) {
    std::fputs(line.c_str(), trace_file_);
    std::fputc('\n', trace_file_);
    std::fflush(trace_file_);
  }
  trace_.push_back(std::move(line));
}

void EmulatedDevice::fault(std::string text) {
  mox_log::emit("mox_emulator", mox_log::Level::Warn, "emulated device fault", {{"fault", text}});
  record("fault " + text);
  faults_.push_back(std::move(text));
}

void EmulatedDevice::advance() {
  // Events fire in the order they fall due; equal times keep scheduling order.
  std::stable_sort(events_.begin(), events_.end(),
                   [](const Event& a, const Event& b) { return a.due < b.due; });
  auto fired = events_.begin();
  for (; fired != events_.end() && fired->due <= now_; ++fired) {
    word(fired->offset) &= fired->offset == REG_AUTOLOADER_CONTROL ? ~AUTOLOADER_BUSY : 0u;
  }
  events_.erase(events_.begin(), fired);
}

void EmulatedDevice::schedule_clear(std::uint32_t offset) {
  events_.push_back({now_ + std::chrono::microseconds(options_.latency_us), offset});
  advance();  // a latency of 0 answers before the next access
}

void EmulatedDevice::pause(std::chrono::microseconds duration) {
  now_ += duration;
  advance();
}

std::uint32_t EmulatedDevice::load(std::uint32_t offset) {
  advance();
  const auto value = word(offset);
  record(fmt::format("load {:#x} {:#x}", offset, value));
  return value;
}

void EmulatedDevice::store(std::uint32_t offset, std::uint32_t value) {
  advance();
  record(fmt::format("store {:#x} {:#x}", offset, value));
  word(offset) = value;
  switch (offset) {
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
  advance();
  std::string line = fmt::format("request {:#x}", number);
  const int result = handle_request(number, argument, line);
  if (result != 0) line += fmt::format(" refused={}", errno_name(result));
  record(std::move(line));
  requests_.push_back({number, argument, result});
  return result;
}

int EmulatedDevice::handle_request(std::uint64_t number, std::uintptr_t argument,
                                   std::string& line) {
  const bool failing =
      std::any_of(options_.fail_requests.begin(), options_.fail_requests.end(),
                  [&](NamedRequest named) { return request_number(named) == number; });
  switch (number) {
    case rq::ATTACH_HOST_BUFFER: {
      if (argument == 0) return EFAULT;
      const auto block = read_block<AttachBufferData>(argument);
      line += fmt::format(" index={} size={}", block.index, block.size);
      if (++attach_requests_ == options_.refuse_attach) return ENOMEM;
      attached_[block.index] = {block.address, block.size};
      return 0;
    }
    case rq::MAILBOX: {
      if (argument == 0) return EFAULT;
      const auto block = read_block<MailboxArgument>(argument);
      if (block.sent == 0 || block.received == 0) return EFAULT;
      const auto sent = read_block<MailboxMessage>(block.sent);
      line += fmt::format(" {:#x} {:#x} {:#x} {:#x} {:#x}", sent.words[0], sent.words[1],
                          sent.words[2], sent.words[3], sent.words[4]);
      if (failing) return EIO;
      MailboxMessage reply;
      if (sent.words[0] == MCU_RESET_REQUEST) reply.words[0] = options_.mailbox_reply;
      std::memcpy(reinterpret_cast<void*>(block.received), &reply, sizeof reply);
      return 0;
    }
    case rq::SET_SECONDARY_ID: {
      if (argument == 0) return EFAULT;
      line += fmt::format(" value={:#x}", read_block<std::uint32_t>(argument));
      return failing ? EIO : 0;
    }
    case rq::DETACH_HOST_BUFFER:
      line += fmt::format(" {:#x}", argument);
      attached_.erase(static_cast<std::uint32_t>(argument));
      return 0;
    case rq::DETACH_ALL_HOST_BUFFERS:
      line += fmt::format(" {:#x}", argument);
      if (failing) return EIO;
      attached_.clear();
      return 0;
    case rq::ATTACH:
    case rq::SET_ID:
    case rq::STOP_MONITORING:
    case rq::START_MONITORING:
    case rq::ACCUMULATE_ERRORS:
    case rq::NOTIFY_RESET:
      line += fmt::format(" {:#x}", argument);
      return failing ? EIO : 0;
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
    batches_ = 0;
    images_.clear();
    program_blocks_.clear();
    sentinel_ = false;
    final_mark_.reset();
    program_.reset();
    active_.reset();
    if (tiles % 64 != 0) {
      return fault(fmt::format("autoloader: {} tiles are not whole loader batches", tiles));
    }
  }
  if (options_.autoloader_busy && autoloader_starts_ >= *options_.autoloader_busy) return;
  schedule_clear(REG_AUTOLOADER_CONTROL);
}

void EmulatedDevice::on_mark(std::uint32_t mark) {
  const auto& stuck = options_.stuck_mark;
  using Step = StuckMark::Step;
  switch (stage_) {
    case Stage::Loading: {
      const auto batch = batches_;
      if (!receive_batch()) return;
      ++batches_;
      if (batches_ == installed_tiles_ / 64) stage_ = Stage::AwaitSentinel;
      if (stuck && stuck->step == Step::Batch && stuck->batch == batch) return;
      break;
    }
    case Stage::AwaitSentinel:
      if (!receive_sentinel()) return;
      sentinel_ = true;
      stage_ = Stage::AwaitInitialSync;
      if (!finish_loading()) return;
      if (stuck && stuck->step == Step::Sentinel) return;
      break;
    case Stage::AwaitInitialSync:
      final_mark_ = mark;
      stage_ = Stage::Running;
      if (stuck && stuck->step == Step::InitialSync) return;
      break;
    case Stage::Idle:
    case Stage::Running:
      // The session start mark: the next acknowledgement on the host
      // synchronization register is the start's.
      session_start_pending_ = true;
      active_.reset();
      break;
  }
  schedule_clear(REG_HSP_MARK);
}

void EmulatedDevice::on_host_sync(std::uint32_t) {
  ++acknowledgements_;
  bool answered = true;
  if (session_start_pending_) {
    session_start_pending_ = false;
  } else {
    answered = run_phase();
  }
  if (!answered) return;
  if (options_.stuck_sync && acknowledgements_ == *options_.stuck_sync) return;
  schedule_clear(REG_HSP_HOST_SYNC);
}

std::span<std::uint8_t> EmulatedDevice::window(std::uint32_t index) {
  const auto found = attached_.find(index);
  if (found == attached_.end()) return {};
  return {reinterpret_cast<std::uint8_t*>(found->second.address), found->second.size};
}

}  // namespace mox_emulator
