// Segments: runs of placements that continue each other both in address and in image
// offset merge into one load range.
#include "link_steps.hpp"

namespace mox_elf::detail {

std::vector<LinkedSegment> merge_segments(const Placements& placements) {
  std::vector<LinkedSegment> segments;
  for (const PlacedSection& placed : placements.list()) {
    if (!segments.empty()) {
      LinkedSegment& last = segments.back();
      if (std::uint64_t{last.address} + last.size == placed.address &&
          last.offset + last.size == placed.offset) {
        last.size += placed.size;
        continue;
      }
    }
    segments.push_back({placed.address, placed.offset, placed.size});
  }
  return segments;
}

}  // namespace mox_elf::detail
