#include "system_node.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/registers.hpp>
#include <mox_driver/signals.hpp>
#include <thread>

namespace mox_driver {
namespace {

class SystemNode final : public DeviceNode {
 public:
  SystemNode(int fd, void* config)
      : fd_(fd), config_(static_cast<volatile std::uint8_t*>(config)) {}
  SystemNode(const SystemNode&) = delete;
  SystemNode& operator=(const SystemNode&) = delete;
  ~SystemNode() override {
    munmap(const_cast<std::uint8_t*>(config_), CONFIG_BAR_SIZE);
    close(fd_);
  }

  int request(std::uint64_t number, std::uintptr_t argument) override {
    // Numbers are passed exactly as listed; the argument is a value or an address.
    // errno is cleared first: a driver that returns a positive value without
    // setting it must not be reported with an earlier call's error.
    errno = 0;
    if (ioctl(fd_, static_cast<unsigned long>(number), argument) == 0) return 0;
    return errno != 0 ? errno : EIO;
  }

  std::uint32_t load(std::uint32_t offset) override {
    return *reinterpret_cast<volatile const std::uint32_t*>(config_ + offset);
  }

  void store(std::uint32_t offset, std::uint32_t value) override {
    *reinterpret_cast<volatile std::uint32_t*>(config_ + offset) = value;
  }

  // On x86-64 a sequentially consistent fence (mfence) also orders the host's
  // stores before the device's reads of host memory.
  void fence() override { std::atomic_thread_fence(std::memory_order_seq_cst); }

  std::chrono::nanoseconds now() override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }

  void pause(std::chrono::microseconds duration) override { std::this_thread::sleep_for(duration); }

  const char* pending_interrupt() override { return pending_termination_signal(); }

 private:
  int fd_;
  volatile std::uint8_t* config_;
};

}  // namespace

std::unique_ptr<DeviceNode> open_system_node(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw_io_error("open MOX device");
  void* config = mmap(nullptr, CONFIG_BAR_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (config == MAP_FAILED) {
    const int code = errno;
    close(fd);
    DriverError::throw_io("map configuration BAR", code);
  }
  return std::make_unique<SystemNode>(fd, config);
}

}  // namespace mox_driver
