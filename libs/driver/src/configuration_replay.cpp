// Replays a captured configuration image into the configuration registers; the
// captured writes to the HSP registers belong to an earlier protocol run and are
// skipped.
#include <cstring>
#include <mox_base/little_endian.hpp>
#include <mox_base/log.hpp>
#include <mox_driver/device.hpp>
#include <mox_driver/driver_error.hpp>

#include "log_target.hpp"

namespace mox_driver {
namespace {

constexpr std::uint8_t kConfigurationMagic[8] = {'M', 'O', 'X', 'C', 'F', 'G', '1', 0};

std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  const std::optional<std::uint32_t> word = mox_base::read_le32(bytes, offset);
  if (!word) throw DriverError::invalid("truncated data");
  return *word;
}

}  // namespace

std::uint64_t configuration_read_length(std::span<const std::uint8_t> prefix) {
  // Too short to hold the count at byte 8, so the caller is asked for the whole 12-byte header
  // first.
  if (prefix.size() < 12) return 12;
  if (std::memcmp(prefix.data(), kConfigurationMagic, 8) != 0) return prefix.size();
  // A count of 3 gives 12 + 24 + 1 = 37, while a replay accepts exactly 36. Widening the count
  // before multiplying keeps the largest u32 from wrapping.
  return 12 + 8 * static_cast<std::uint64_t>(word_at(prefix, 8)) + 1;
}

void Device::replay_configuration(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), kConfigurationMagic, 8) != 0) {
    throw DriverError::invalid("bad configuration image");
  }
  const std::uint32_t count = word_at(bytes, 8);
  mox_log::info(kLogTarget, "replaying device configuration", {{"register_writes", count}});
  // Checked before the first register write, so a truncated or overlong image changes no register.
  // A bad offset inside an entry is found only when write_config reaches it, after the earlier
  // entries have been written.
  if (bytes.size() != 12 + 8 * static_cast<std::uint64_t>(count)) {
    throw DriverError::invalid("bad configuration image size");
  }
  std::uint64_t skipped = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t offset = word_at(bytes, 12 + 8 * i);
    const std::uint32_t value = word_at(bytes, 16 + 8 * i);
    if (offset == REG_HSP_MARK || offset == REG_HSP_HOST_SYNC) {
      ++skipped;
      continue;
    }
    write_config(offset, value);
  }
  // Leaves both HSP registers at 0 whatever they held before, and throws if either reads back
  // nonzero.
  clear_host_sync_marks();
  mox_log::debug(kLogTarget, "discarded captured HSP protocol writes",
                 {{"skipped_host_sync_writes", skipped}});
}

}  // namespace mox_driver
