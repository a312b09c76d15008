// The loadable segments of an ELF file, read through libelf: what a loader places
// in memory, in program-header order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace mox_elf {

struct LoadSegment {
  std::uint64_t virtual_address = 0;
  std::uint64_t memory_size = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t file_size = 0;
};

// Program headers of type LOAD, in file order. Throws ElfError Object when the bytes
// are not an ELF file or its program headers cannot be read.
std::vector<LoadSegment> load_segments(std::span<const std::uint8_t> elf_file);

// The file bytes of `segment` (a view into `elf_file`). Throws ElfError Object when
// they do not lie inside the file.
std::span<const std::uint8_t> segment_bytes(std::span<const std::uint8_t> elf_file,
                                            const LoadSegment& segment);

}  // namespace mox_elf
