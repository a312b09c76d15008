// Reachability: the sections that the roots reach through relocations, walked with a
// last-in-first-out work list from a hash map of global definitions.
#include <mox_elf/elf_error.hpp>
#include <unordered_map>

#include "link_steps.hpp"

namespace mox_elf::detail {
namespace {

using RootMap = std::unordered_map<std::string, std::uint64_t>;

// Maps each non-local defined name to the packed key of its section. Two objects defining the same
// such name is an error even if neither section turns out to be reachable.
RootMap build_root_map(const std::vector<ElfObject>& objects) {
  RootMap roots;
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    const ElfObject& object = objects[object_index];
    for (std::size_t index = 0; index < object.symbol_count(); ++index) {
      const Symbol symbol = object.symbol(index);
      if (symbol.binding == STB_LOCAL) continue;
      const auto name = object.symbol_name(symbol);
      // Symbols without a section, such as absolute ones, lead to no section and are left out of
      // the walk.
      if (!is_definition(symbol, name) || !name || !symbol.section) continue;
      if (!roots.emplace(std::string(*name), section_key(object_index, *symbol.section)).second) {
        throw ElfError::link("duplicate symbol " + std::string(*name));
      }
    }
  }
  return roots;
}

}  // namespace

// Each popped section is marked, then its relocations push the sections their symbols live in,
// until the list is empty. Relocation cycles end because a section already in the set is skipped.
ReachableSet reachable_sections(const std::vector<ElfObject>& objects,
                                std::span<const std::string> root_symbols) {
  const RootMap roots = build_root_map(objects);
  std::vector<std::uint64_t> work;
  for (const std::string& name : root_symbols) {
    const auto found = roots.find(name);
    if (found == roots.end()) throw ElfError::link("missing retained symbol " + name);
    work.push_back(found->second);
  }

  ReachableSet reachable;
  while (!work.empty()) {
    const std::uint64_t key = work.back();
    work.pop_back();
    // The same key may be pushed many times; only the first pop scans its relocations.
    if (!reachable.insert(key).second) continue;
    // Undoes section_key(): object 2, section 5 is packed as 0x200000005 and splits back into 2
    // and 5.
    const std::size_t object_index = key >> 32;
    const std::size_t section_index = key & 0xFFFFFFFF;
    const ElfObject& object = objects[object_index];
    if (section_index >= object.section_count()) {
      ElfError::throw_object("invalid section index " + std::to_string(section_index));
    }
    object.for_each_relocation(section_index, [&](const Relocation& relocation) {
      // Symbol index 0 is the ELF null symbol, so such a relocation refers to no section.
      if (relocation.symbol == 0) return;
      const Symbol symbol = object.symbol(relocation.symbol);
      // A symbol with its own section resolves inside this object, which also covers local symbols
      // that the map omits.
      if (symbol.section) {
        work.push_back(section_key(object_index, *symbol.section));
        return;
      }
      const auto found = roots.find(std::string(object.symbol_name_or_throw(symbol)));
      // An unknown name is not an error here, since it may be one of the externals, which this
      // step doesn't receive.
      if (found != roots.end()) work.push_back(found->second);
    });
  }
  return reachable;
}

}  // namespace mox_elf::detail
