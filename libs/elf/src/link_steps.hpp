// The linker's steps, each in its own file: reachability, placement, symbol
// resolution, relocation and segment merging. They share the parsed objects and the
// placement list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mox_elf/linker.hpp>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "elf_object.hpp"

namespace mox_elf::detail {

// (object index, section index) packed into one key.
inline std::uint64_t section_key(std::size_t object, std::size_t section) {
  return (std::uint64_t{object} << 32) | section;
}

using ReachableSet = std::unordered_set<std::uint64_t>;
using Region = std::pair<std::uint32_t, std::uint32_t>;
using SymbolTable = std::map<std::string, std::uint32_t, std::less<>>;

struct PlacedSection {
  std::size_t object_index = 0;
  std::size_t section_index = 0;
  std::uint32_t address = 0;
  std::size_t offset = 0;
  std::size_t size = 0;
};

// Placements in placement order, with a lookup by (object, section).
class Placements {
 public:
  explicit Placements(const std::vector<ElfObject>& objects);
  void add(const PlacedSection& placed);
  const std::vector<PlacedSection>& list() const { return list_; }
  // nullptr when the section was not placed.
  const PlacedSection* find(std::size_t object, std::size_t section) const;

 private:
  std::vector<PlacedSection> list_;
  std::vector<std::vector<std::size_t>> index_;  // per object, per section: list position + 1
};

// The placement of a section, or Link "symbol refers to discarded section".
const PlacedSection& placement(const Placements& placements, std::size_t object_index,
                               std::size_t section_index);

ReachableSet reachable_sections(const std::vector<ElfObject>& objects,
                                std::span<const std::string> root_symbols);

struct Layout {
  Placements placements;
  std::size_t image_size = 0;
};

// Sorts and checks the regions and places every reachable linkable section.
Layout place_sections(const std::vector<ElfObject>& objects, const ReachableSet& reachable,
                      std::vector<Region> regions);

SymbolTable resolve_symbols(const std::vector<ElfObject>& objects, const Placements& placements,
                            const std::map<std::string, std::uint32_t, std::less<>>& externals);

void relocate(const std::vector<ElfObject>& objects, const Placements& placements,
              const SymbolTable& symbols, std::span<std::uint8_t> image, std::uint32_t image_base);

std::vector<LinkedSegment> merge_segments(const Placements& placements);

// "[(start, end), ...]" in decimal.
std::string regions_text(std::span<const Region> regions);

}  // namespace mox_elf::detail
