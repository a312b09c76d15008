// Vastor relocation arithmetic on a tile image, the bounded little-endian reads and
// writes it rests on, and the alignment used by section placement. Every failure is
// ElfError Link with a fixed message; a failed relocation may leave the image partly
// patched (the linker then discards it).
#pragma once

#include <cstdint>
#include <span>

namespace mox_elf {

// Writes `value` into `image` at `offset` as relocation type `relocation` requires.
// Types 0 to 9 and 14 to 17 are known; `image_base` is what types 6 and 9 subtract.
void apply_relocation(std::span<std::uint8_t> image, std::uint64_t offset, std::uint32_t relocation,
                      std::uint64_t value, std::uint32_t image_base);

// Copies `bytes` to [offset, offset + size); "relocation outside section" unless the
// whole range is inside the image.
void write(std::span<std::uint8_t> image, std::uint64_t offset,
           std::span<const std::uint8_t> bytes);

// Rounds `value` up to `alignment`, which must be a power of two.
std::uint64_t align(std::uint64_t value, std::uint64_t alignment);

// Rounds a u32 address up; "aligned address overflow" when the result passes 0xFFFFFFFF.
std::uint32_t align_address(std::uint32_t address, std::uint64_t alignment);

}  // namespace mox_elf
