// Secondary bootloader files for the emulated device: a Vastor executable ELF whose
// load segments are given, and the sample bootloader the generator and tests use
// (one segment at 0x4c000).
#pragma once

#include <cstdint>
#include <vector>

namespace mox_emulator {

inline constexpr std::uint16_t kVastorMachine = 0xF8;

struct LoadSegment {
  std::uint32_t address = 0;
  std::vector<std::uint8_t> bytes;
  std::uint32_t memory_size = 0;  // 0: the length of `bytes`
};

// A 32-bit little-endian executable with one program header of type LOAD per
// segment, in the order given, and no sections.
std::vector<std::uint8_t> executable_elf(const std::vector<LoadSegment>& segments);

// `bytes` of deterministic code at 0x4c000.
std::vector<std::uint8_t> sample_bootloader_elf(std::uint32_t bytes = 2048);

}  // namespace mox_emulator
