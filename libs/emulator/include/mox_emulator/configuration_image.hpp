// Configuration images as a device capture writes them: "MOXCFG1\0", the write
// count, then each register write as (offset, value), all little-endian.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace mox_emulator {

std::vector<std::uint8_t> configuration_image(
    std::span<const std::pair<std::uint32_t, std::uint32_t>> writes);

}  // namespace mox_emulator
