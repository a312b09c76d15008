// Relocation of the placed sections: every entry's target plus addend, checked in
// signed 64-bit arithmetic, written at its image offset by apply_relocation.
#include <mox_elf/elf_error.hpp>
#include <mox_elf/relocations.hpp>

#include "link_steps.hpp"

namespace mox_elf::detail {
namespace {

// Resolves the symbol of one entry to an address, without the addend. An undefined symbol is
// looked up by name in the symbol table; a defined one goes through its own object's placement, so
// an equal name in another object cannot be picked by mistake.
std::int64_t target_address(const ElfObject& object, std::size_t object_index,
                            const Placements& placements, const SymbolTable& symbols,
                            const Relocation& relocation) {
  if (relocation.symbol == 0) throw ElfError::link("unsupported relocation target Absolute");
  const Symbol symbol = object.symbol(relocation.symbol);
  if (symbol.shndx == SHN_UNDEF) {
    const std::string_view name = object.symbol_name_or_throw(symbol);
    const auto found = symbols.find(name);
    if (found == symbols.end()) throw ElfError::link("undefined symbol " + std::string(name));
    return found->second;
  }
  // An absolute value is not relative to a section, so no placement is added. This must come
  // before the section test, because symbol leaves section empty for reserved indexes.
  if (symbol.shndx == SHN_ABS) return static_cast<std::int64_t>(symbol.value);
  if (!symbol.section) throw ElfError::link("relocation symbol has no section");
  const PlacedSection& placed = placement(placements, object_index, *symbol.section);
  std::int64_t target = 0;
  // The builtin checks the exact sum of the signed address and the unsigned symbol value against
  // the signed result, so no separate conversion can wrap first.
  if (__builtin_add_overflow(std::int64_t{placed.address}, symbol.value, &target)) {
    throw ElfError::link("relocation value overflow");
  }
  return target;
}

}  // namespace

// Patches the image in place and throws at the first bad entry, which leaves earlier entries
// already written.
void relocate(const std::vector<ElfObject>& objects, const Placements& placements,
              const SymbolTable& symbols, std::span<std::uint8_t> image, std::uint32_t image_base) {
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    const ElfObject& object = objects[object_index];
    for (std::size_t section_index = 1; section_index < object.section_count(); ++section_index) {
      const PlacedSection* placed = placements.find(object_index, section_index);
      // Sections that were not placed have no bytes in the image, so their relocations are
      // skipped.
      if (placed == nullptr) continue;
      object.for_each_relocation(section_index, [&](const Relocation& relocation) {
        const std::int64_t target =
            target_address(object, object_index, placements, symbols, relocation);
        std::int64_t value = 0;
        // An address of 0x1000, a symbol value of 0x20 and an addend of -4 give 0x101C. The sign
        // is tested after the addend, so a negative addend is fine as long as the sum is not.
        if (__builtin_add_overflow(target, relocation.addend, &value)) {
          throw ElfError::link("relocation value overflow");
        }
        if (value < 0) throw ElfError::link("negative relocation value");
        std::uint64_t offset = 0;
        // The entry's offset counts from the start of its section: a section placed at image
        // offset 0x200 with an entry at 8 is patched at 0x208.
        if (__builtin_add_overflow(std::uint64_t{placed->offset}, relocation.offset, &offset)) {
          throw ElfError::link("relocation offset overflow");
        }
        apply_relocation(image, offset, relocation.type, static_cast<std::uint64_t>(value),
                         image_base);
      });
    }
  }
}

}  // namespace mox_elf::detail
