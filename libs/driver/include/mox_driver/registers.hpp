// What the driver relies on from the device: configuration registers, control
// request numbers and their argument blocks. These values are the interface with
// the kernel driver and the hardware; they never change.
#pragma once

#include <cstdint>

namespace mox_driver {

inline constexpr std::uint64_t CONFIG_BAR_SIZE = 0x80000;
inline constexpr std::uint32_t MAX_CONFIG_OFFSET = 0x7fffc;

inline constexpr std::uint32_t REG_CCSR = 0x2000;
inline constexpr std::uint32_t REG_AUTOLOADER_CONTROL = 0x2068;
inline constexpr std::uint32_t REG_AUTOLOADER_SIZE = 0x206c;
inline constexpr std::uint32_t REG_AUTOLOADER_DATA = 0x2070;
inline constexpr std::uint32_t REG_HSP_MARK = 0x302c;
inline constexpr std::uint32_t REG_HSP_HOST_SYNC = 0x3030;
inline constexpr std::uint32_t REG_HOST_BUFFER_SETUP = 0x3044;

inline constexpr std::uint32_t AUTOLOADER_BUSY = 0x100;
inline constexpr std::uint32_t HOST_BUFFER_SETUP_VALUE = 0x800;
inline constexpr std::uint32_t CCSR_LOADING_BITS = 0x402;

namespace request {
inline constexpr std::uint64_t ATTACH = 0xc008ed0a;
inline constexpr std::uint64_t SET_ID = 0xc008ed0e;
inline constexpr std::uint64_t ATTACH_HOST_BUFFER = 0xc008ed0b;
inline constexpr std::uint64_t DETACH_HOST_BUFFER = 0xc008ed0c;
inline constexpr std::uint64_t DETACH_ALL_HOST_BUFFERS = 0xed12;
inline constexpr std::uint64_t MAILBOX = 0xc008ed1f;
inline constexpr std::uint64_t STOP_MONITORING = 0xed22;
inline constexpr std::uint64_t START_MONITORING = 0xed23;
inline constexpr std::uint64_t ACCUMULATE_ERRORS = 0xed24;
inline constexpr std::uint64_t NOTIFY_RESET = 0x4004ed2d;
inline constexpr std::uint64_t SET_SECONDARY_ID = 0x4008ed2f;
}  // namespace request

// Argument blocks, native byte order, no padding.
struct MailboxMessage {
  std::uint32_t words[5] = {0, 0, 0, 0, 0};
};
struct MailboxArgument {
  std::uint64_t sent = 0;      // address of the request MailboxMessage
  std::uint64_t received = 0;  // address of the reply MailboxMessage
};
struct AttachBufferData {
  std::uint32_t index = 0;
  std::uint32_t size = 0;
  std::uint64_t address = 0;
};
static_assert(sizeof(MailboxMessage) == 20);
static_assert(sizeof(MailboxArgument) == 16);
static_assert(sizeof(AttachBufferData) == 16);

inline constexpr std::uint32_t MCU_RESET_REQUEST = 0x4078020e;

}  // namespace mox_driver
