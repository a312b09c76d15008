// Segments: a placement that continues the last segment at the same distance in
// address and in image offset extends it. Alignment padding between two sections of
// one region is stored as zero bytes, so it belongs to the run; a section that moved to
// a later region starts a new segment (its address gap is not stored).
#include "link_steps.hpp"

namespace mox_elf::detail {

std::vector<LinkedSegment> merge_segments(const Placements& placements) {
  std::vector<LinkedSegment> segments;
  for (const PlacedSection& placed : placements.list()) {
    if (!segments.empty()) {
      LinkedSegment& last = segments.back();
      const std::uint64_t address_step = std::uint64_t{placed.address} - last.address;
      const std::uint64_t offset_step = std::uint64_t{placed.offset} - last.offset;
      if (placed.address >= last.address + std::uint64_t{last.size} &&
          placed.offset >= last.offset + last.size && address_step == offset_step) {
        last.size = placed.offset + placed.size - last.offset;
        continue;
      }
    }
    segments.push_back({placed.address, placed.offset, placed.size});
  }
  return segments;
}

}  // namespace mox_elf::detail
