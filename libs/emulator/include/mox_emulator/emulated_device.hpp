// The emulated MOX device: a deterministic, single-threaded model of the device
// side of the driver's seam. It reacts in the caller's thread to stores, loads,
// control requests and pauses; pausing advances its virtual clock at once, so the
// device's answers (after `latency-us`) and the driver's timeouts cost no real time.
//
// It holds a 0x80000-byte configuration space, the table of attached host buffers
// (read and written directly, as DMA would), the hardware autoloader, the secondary
// loader that checks and receives framed tile images batch by batch, and the host
// side: session start, the host synchronization ping-pong and the emulated
// application program (program.hpp). Faults it finds are logged at WARN, traced,
// and leave the step unanswered, so the host sees its timeout.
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
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mox_emulator {

struct HostWindow {
  std::uint64_t address = 0;
  std::uint32_t size = 0;
  bool operator==(const HostWindow&) const = default;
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
  std::chrono::nanoseconds now() const { return now_; }
  void pause(std::chrono::microseconds duration);

  // Inspection, for tests.
  const Options& options() const { return options_; }
  std::uint32_t register_value(std::uint32_t offset) const;
  const std::vector<std::string>& trace() const { return trace_; }
  const std::vector<std::string>& faults() const { return faults_; }
  const std::map<std::uint32_t, HostWindow>& attached() const { return attached_; }
  const std::vector<RequestRecord>& requests() const { return requests_; }
  // Payload bytes of every frame each physical tile received (kept when frames
  // are checked, or when images are written).
  const std::map<std::uint32_t, std::vector<std::uint8_t>>& received_images() const {
    return images_;
  }
  const std::vector<std::uint8_t>& bootloader() const { return bootloader_; }
  std::uint32_t installed_tiles() const { return installed_tiles_; }
  std::uint64_t batches_received() const { return batches_; }
  bool sentinel_received() const { return sentinel_; }
  std::optional<std::uint32_t> final_mark() const { return final_mark_; }
  const std::optional<Program>& program() const { return program_; }
  std::uint64_t acknowledgements() const { return acknowledgements_; }
  std::uint64_t calls_completed() const { return calls_completed_; }

 private:
  enum class Stage { Idle, Loading, AwaitSentinel, AwaitInitialSync, Running };
  struct Event {
    std::chrono::nanoseconds due;
    std::uint32_t offset;  // register cleared (0), or the autoloader control bit cleared
  };
  struct ActiveCall {
    const ProgramCall* call = nullptr;
    std::uint32_t phase = 0;  // the next phase handed over
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> output;
    bool computed = false;
  };

  void advance();
  void schedule_clear(std::uint32_t offset);
  void record(std::string line);
  void fault(std::string text);
  std::uint32_t& word(std::uint32_t offset) { return config_[offset / 4]; }

  int handle_request(std::uint64_t number, std::uintptr_t argument, std::string& line);
  void on_autoloader_control(std::uint32_t value);
  void on_mark(std::uint32_t value);
  void on_host_sync(std::uint32_t value);

  // Secondary loader (secondary_loader.cpp).
  bool receive_batch();
  bool receive_sentinel();
  bool finish_loading();
  std::span<std::uint8_t> window(std::uint32_t index);

  // Host side (host_side.cpp).
  bool run_phase();
  bool copy_slices(const ProgramCall& call, std::span<const ProgramSlice> slices, bool to_host,
                   std::vector<std::uint8_t>& string);

  Options options_;
  std::vector<std::uint32_t> config_;
  std::chrono::nanoseconds now_{0};
  std::vector<Event> events_;
  std::vector<std::string> trace_;
  std::vector<std::string> faults_;
  std::FILE* trace_file_ = nullptr;
  std::vector<RequestRecord> requests_;
  std::map<std::uint32_t, HostWindow> attached_;
  std::uint64_t attach_requests_ = 0;

  std::vector<std::uint32_t> fifo_;
  std::vector<std::uint8_t> bootloader_;
  std::uint64_t autoloader_starts_ = 0;
  std::uint32_t installed_tiles_ = 0;

  Stage stage_ = Stage::Idle;
  std::uint64_t batches_ = 0;
  std::map<std::uint32_t, std::vector<std::uint8_t>> images_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> program_blocks_;
  bool sentinel_ = false;
  std::optional<std::uint32_t> final_mark_;

  std::optional<Program> program_;
  bool session_start_pending_ = false;
  std::uint64_t acknowledgements_ = 0;
  std::optional<ActiveCall> active_;
  std::uint64_t calls_completed_ = 0;
};

// Makes device paths that begin with "emu:" open an emulated device whose options
// are the rest of the path.
void register_emulator();

}  // namespace mox_emulator
