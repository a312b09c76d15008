// The sixteen exchange block control registers: their addresses and control words,
// and the guard that redirects them while an application is loaded.
#pragma once

#include <array>
#include <cstdint>
#include <mox_driver/device.hpp>

namespace mox_driver {

namespace xb {
inline constexpr std::uint32_t INSTANCES = 16;
std::uint32_t address(std::uint64_t instance);
std::uint32_t control(std::uint32_t request_id);
}  // namespace xb

// Redirects the exchange blocks and masks CCSR while it lives; releasing it restores
// every block and CCSR (errors ignored).
class ExchangeBufferGuard {
 public:
  explicit ExchangeBufferGuard(Device& device);
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  ~ExchangeBufferGuard();

  void restore_primary();
  void restore_all();

 private:
  Device& device_;
  std::array<std::uint32_t, xb::INSTANCES> operational_{};
  std::uint32_t saved_ccsr_ = 0;
};

}  // namespace mox_driver
