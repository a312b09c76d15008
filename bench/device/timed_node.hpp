// A device node that forwards to another one and adds up the wall time spent inside
// it. On the emulated device every reaction of the device (reading the transport,
// running a call's program) happens inside the node's calls, so the driver's own
// host-side time is the total minus this sum.
#pragma once

#include <chrono>
#include <memory>
#include <mox_driver/device_node.hpp>
#include <type_traits>
#include <utility>

namespace mox_bench {

class TimedNode : public mox_driver::DeviceNode {
 public:
  TimedNode(std::unique_ptr<mox_driver::DeviceNode> inner, std::chrono::nanoseconds& spent)
      : inner_(std::move(inner)), spent_(spent) {}

  int request(std::uint64_t number, std::uintptr_t argument) override {
    return timed([&] { return inner_->request(number, argument); });
  }
  std::uint32_t load(std::uint32_t offset) override {
    return timed([&] { return inner_->load(offset); });
  }
  void store(std::uint32_t offset, std::uint32_t value) override {
    timed([&] {
      inner_->store(offset, value);
      return 0;
    });
  }
  void fence() override {
    timed([&] {
      inner_->fence();
      return 0;
    });
  }
  std::chrono::nanoseconds now() override { return inner_->now(); }
  void pause(std::chrono::microseconds duration) override {
    timed([&] {
      inner_->pause(duration);
      return 0;
    });
  }
  const char* pending_interrupt() override { return inner_->pending_interrupt(); }

 private:
  template <typename F>
  std::invoke_result_t<F&> timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    auto result = f();
    spent_ += std::chrono::steady_clock::now() - start;
    return result;
  }

  std::unique_ptr<mox_driver::DeviceNode> inner_;
  std::chrono::nanoseconds& spent_;
};

// Best (smallest) of the values seen.
struct Best {
  double seconds = 0;
  bool seen = false;
  void add(double value) {
    if (!seen || value < seconds) seconds = value;
    seen = true;
  }
};

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace mox_bench
