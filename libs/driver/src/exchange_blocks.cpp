// Exchange block redirection during loading, and its restoration.
#include <mox_driver/exchange_blocks.hpp>

namespace mox_driver {

namespace xb {

// Two banks with a 0x400 stride, both counted from instance 0: instance 7 is at 0x7004, instance 8
// at 0x19804 + 0x2000 = 0x1b804.
std::uint32_t address(std::uint64_t instance) {
  return instance < 8 ? static_cast<std::uint32_t>(0x5404 + 0x400 * instance)
                      : static_cast<std::uint32_t>(0x19804 + 0x400 * instance);
}

// Repeats the id's low six bits at bits 3, 9, 15 and 21 and sets bit 1: id 1 gives 0x20820a.
std::uint32_t control(std::uint32_t request_id) {
  const std::uint32_t r = request_id & 0x3f;
  return 2 | r << 3 | r << 9 | r << 15 | r << 21;
}

}  // namespace xb

ExchangeBufferGuard::ExchangeBufferGuard(Device& device) : device_(device) {
  saved_ccsr_ = device_.read_config(REG_CCSR);
  for (std::uint32_t i = 0; i < xb::INSTANCES; ++i) {
    // Computed, not read back from the device: instances 0 to 7 share id 0, 8 to 15 id 1.
    operational_[i] = xb::control(i >> 3);
    device_.write_config(xb::address(i), xb::control(63));
  }
  device_.write_config(REG_CCSR, saved_ccsr_ & ~CCSR_LOADING_BITS);
  (void)device_.read_config(REG_CCSR);
}

ExchangeBufferGuard::~ExchangeBufferGuard() {
  try {
    restore_all();
  } catch (...) {
    // Releasing is the last repair there is; its own failure has nowhere to go.
  }
}

void ExchangeBufferGuard::restore_primary() {
  for (std::uint32_t i = 0; i < 8; ++i) device_.write_config(xb::address(i), operational_[i]);
}

void ExchangeBufferGuard::restore_all() {
  for (std::uint32_t i = 0; i < xb::INSTANCES; ++i) {
    device_.write_config(xb::address(i), operational_[i]);
  }
  // Comes last, so the saved loading bits return after the blocks are operational again.
  device_.write_config(REG_CCSR, saved_ccsr_);
  (void)device_.read_config(REG_CCSR);
}

}  // namespace mox_driver
