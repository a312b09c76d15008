// Placement: packs reachable linkable sections upward through the sorted executable
// regions. Alignment padding inside a region becomes zero bytes of the image; the gap
// before a section that moves on to a later region does not.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mox_elf/elf_error.hpp>
#include <mox_elf/relocations.hpp>

#include "link_steps.hpp"

namespace mox_elf::detail {
namespace {

// Tests against the remaining headroom before adding, so the sum itself cannot wrap. The caller
// chooses the error text.
std::size_t add_size(std::size_t a, std::uint64_t b, const char* message) {
  if (b > std::numeric_limits<std::size_t>::max() - a) throw ElfError::link(message);
  return a + static_cast<std::size_t>(b);
}

}  // namespace

// Gives every section of every object a zero entry, meaning not placed. add() indexes these tables
// unchecked, so it must be given indices from the same objects.
Placements::Placements(const std::vector<ElfObject>& objects) {
  index_.reserve(objects.size());
  for (const ElfObject& object : objects) index_.emplace_back(object.section_count(), 0);
}

void Placements::add(const PlacedSection& placed) {
  list_.push_back(placed);
  // Stored after the push, so the first placement is recorded as 1 and zero stays free to mean
  // absent.
  index_[placed.object_index][placed.section_index] = list_.size();
}

// Out-of-range indices count as not placed. The returned pointer refers into list_, so a later
// add() may invalidate it.
const PlacedSection* Placements::find(std::size_t object, std::size_t section) const {
  if (object >= index_.size() || section >= index_[object].size()) return nullptr;
  const std::size_t position = index_[object][section];
  return position == 0 ? nullptr : &list_[position - 1];
}

const PlacedSection& placement(const Placements& placements, std::size_t object_index,
                               std::size_t section_index) {
  const PlacedSection* placed = placements.find(object_index, section_index);
  if (placed == nullptr) throw ElfError::link("symbol refers to discarded section");
  return *placed;
}

std::string regions_text(std::span<const Region> regions) {
  std::string text = "[";
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("({}, {})", regions[i].first, regions[i].second);
  }
  return text + "]";
}

// Walks objects and sections in input order and puts each into the current region or the first
// later one that fits. It never returns to a region it has left, so space remaining there stays
// unused even if a later section is small enough. At least one region is required.
Layout place_sections(const std::vector<ElfObject>& objects, const ReachableSet& reachable,
                      std::vector<Region> regions) {
  std::sort(regions.begin(), regions.end());
  for (const Region& region : regions) {
    if (region.first >= region.second) throw ElfError::link("invalid executable region");
  }

  Layout layout{Placements(objects), 0};
  std::size_t region = 0;
  std::uint32_t cursor = regions.front().first;
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    const ElfObject& object = objects[object_index];
    // Section 0 is the reserved null section in ELF.
    for (std::size_t section_index = 1; section_index < object.section_count(); ++section_index) {
      if (!reachable.contains(section_key(object_index, section_index))) continue;
      if (!linkable(section_kind(object.header(section_index)))) continue;
      const std::uint64_t size = object.contents_size(section_index);
      // Empty sections get no placement, so find() returns nullptr for them and symbols defined in
      // them receive no address.
      if (size == 0) continue;
      std::uint64_t alignment = object.contents_alignment(section_index);
      // ELF allows 0 to mean no alignment constraint, but align() rejects 0 as not a power of two.
      if (alignment == 0) alignment = 1;
      if (alignment > std::numeric_limits<std::size_t>::max()) {
        throw ElfError::link("section alignment overflow");
      }
      if (size > std::numeric_limits<std::size_t>::max()) {
        throw ElfError::link("section size overflow");
      }

      // Remembered so that the padding can be measured if the section stays in this region.
      const std::uint32_t previous_cursor = cursor;
      const std::size_t starting_region = region;
      for (;;) {
        cursor = align_address(std::max(cursor, regions[region].first), alignment);
        // Keeps the 64-bit sum below from wrapping, which could make a huge section appear to fit.
        if (size > 0xFFFFFFFF) throw ElfError::link("section size exceeds address space");
        const std::uint64_t end = std::uint64_t{cursor} + size;
        if (end <= regions[region].second) {
          if (region == starting_region) {
            // With the cursor at 0x1004 and alignment 16, the section starts at 0x1010 and the
            // image grows by 12 padding bytes first. After a region change this is skipped, so the
            // section's bytes follow directly in the image.
            layout.image_size =
                add_size(layout.image_size, cursor - previous_cursor, "image size overflow");
          }
          layout.placements.add({object_index, section_index, cursor, layout.image_size,
                                 static_cast<std::size_t>(size)});
          layout.image_size = add_size(layout.image_size, size, "image size overflow");
          if (end > 0xFFFFFFFF) throw ElfError::link("image address overflow");
          cursor = static_cast<std::uint32_t>(end);
          break;
        }
        if (++region == regions.size()) {
          std::uint32_t total = 0;
          // This total only feeds the error message; the placement decision doesn't use it.
          for (const Region& r : regions) total += r.second - r.first;  // wraps as a u32
          const auto name = object.section_name(section_index);
          throw ElfError::link(fmt::format(
              "retained section {} ({} bytes, alignment {}) cannot fit executable regions {} "
              "({} bytes total, {} image bytes already placed)",
              name ? *name : "?", size, alignment, regions_text(regions), total,
              layout.image_size));
        }
        // The next pass aligns again from the start of the new region, whose distance from the old
        // cursor is not added to image_size.
        cursor = regions[region].first;
      }
    }
  }
  return layout;
}

}  // namespace mox_elf::detail
