// Symbol resolution: the final table of definitions and non-local absolute symbols,
// valued at their placed addresses, then the externals on top. Local and global
// definitions share one name space.
#include <mox_elf/elf_error.hpp>

#include "link_steps.hpp"

namespace mox_elf::detail {

// Goes through every symbol of every object, skips those without a usable name or address, and
// throws when two remaining ones share a name.
SymbolTable resolve_symbols(const std::vector<ElfObject>& objects, const Placements& placements,
                            const std::map<std::string, std::uint32_t, std::less<>>& externals) {
  SymbolTable table;
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    const ElfObject& object = objects[object_index];
    for (std::size_t index = 0; index < object.symbol_count(); ++index) {
      const Symbol symbol = object.symbol(index);
      const auto name = object.symbol_name(symbol);
      // ELF file-name symbols also carry SHN_ABS, but they hold no address worth exporting.
      const bool absolute = symbol.shndx == SHN_ABS && symbol.type != STT_FILE;
      if (!absolute && !is_definition(symbol, name)) continue;
      if (!name || name->empty()) continue;
      if (absolute && symbol.binding == STB_LOCAL) continue;

      std::uint32_t value = 0;
      if (absolute) {
        if (symbol.value > 0xFFFFFFFF) throw ElfError::link("absolute symbol value overflow");
        value = static_cast<std::uint32_t>(symbol.value);
      } else {
        if (!symbol.section) continue;
        const PlacedSection* placed = placements.find(object_index, *symbol.section);
        // Skipping happens before the duplicate check, so a definition in an unplaced section
        // cannot clash with a placed one.
        if (placed == nullptr) continue;
        // The low 32 bits of the symbol's value are its offset in the section: address 0x2000 and
        // value 0x10 give 0x2010. The 64-bit sum exposes overflow.
        const std::uint64_t address = std::uint64_t{placed->address} + (symbol.value & 0xFFFFFFFF);
        if (address > 0xFFFFFFFF) throw ElfError::link("symbol address overflow");
        value = static_cast<std::uint32_t>(address);
      }
      if (!table.emplace(std::string(*name), value).second) {
        throw ElfError::link("duplicate symbol " + std::string(*name));
      }
    }
  }
  // An external replaces a definition of the same name instead of counting as a duplicate, so
  // relocation and the entry lookup see the external's value.
  for (const auto& [name, value] : externals) table.insert_or_assign(name, value);
  return table;
}

}  // namespace mox_elf::detail
