// link(): parses the objects and runs the steps in order, copying placed contents into
// one image buffer sized once.
#include <fmt/format.h>

#include <cstring>
#include <mox_base/log.hpp>
#include <mox_elf/elf_error.hpp>
#include <mox_elf/linker.hpp>

#include "link_steps.hpp"

namespace mox_elf {
namespace {

constexpr std::string_view kTarget = "mox_elf";

// Fills the image from the placement list. Each placement carries its own byte offset, so the
// copies don't depend on list order, and bytes that no section covers keep the zeros the caller
// put there.
void copy_contents(std::vector<detail::ElfObject>& objects, const detail::Placements& placements,
                   std::span<std::uint8_t> image) {
  for (const detail::PlacedSection& placed : placements.list()) {
    detail::ElfObject& object = objects[placed.object_index];
    if (detail::section_kind(object.header(placed.section_index)) ==
        detail::SectionKind::UninitializedData) {
      continue;  // stays zero
    }
    const auto contents = object.contents(placed.section_index);
    // The slot in the image was sized from contents_size() during placement. Copying a different
    // length would run into the next section or leave part of the slot unfilled.
    if (contents.size() != placed.size) throw ElfError::link("section data size mismatch");
    if (!contents.empty()) std::memcpy(image.data() + placed.offset, contents.data(), placed.size);
  }
}

std::string symbols_text(const detail::SymbolTable& symbols) {
  std::string text = "{";
  bool first = true;
  for (const auto& [name, value] : symbols) {
    text += fmt::format("{}\"{}\": {}", first ? "" : ", ", name, value);
    first = false;
  }
  return text + "}";
}

}  // namespace

// The steps depend on each other's results: reachability selects sections, placement gives them
// addresses and offsets, symbols take values from those addresses, and relocation patches the
// copied bytes. Any failing step throws, so no partial image is returned.
LinkedImage link(std::span<const std::span<const std::uint8_t>> objects,
                 const LinkOptions& options) {
  mox_log::debug(kTarget, "linking tile image",
                 {{"objects", objects.size()},
                  {"relocation_base", fmt::format("0x{:x}", options.image_base)},
                  {"regions", detail::regions_text(options.regions)},
                  {"entry", options.entry_symbol}});

  std::vector<detail::ElfObject> parsed;
  parsed.reserve(objects.size());
  for (const auto& bytes : objects) parsed.emplace_back(bytes);

  // The entry symbol is a root like the retained ones, and reachable_sections() throws if any root
  // has no definition in the objects.
  std::vector<std::string> roots{options.entry_symbol};
  roots.insert(roots.end(), options.retained_symbols.begin(), options.retained_symbols.end());
  const detail::ReachableSet reachable = detail::reachable_sections(parsed, roots);
  mox_log::debug(kTarget, "retained reachable sections", {{"sections", reachable.size()}});

  std::vector<detail::Region> regions = options.regions;
  // place_sections() reads the first region unconditionally, so an empty list becomes one region
  // from the image base up to the exclusive end 0xFFFFFFFF.
  if (regions.empty()) regions.emplace_back(options.image_base, 0xFFFFFFFF);
  detail::Layout layout = detail::place_sections(parsed, reachable, std::move(regions));

  LinkedImage image;
  image.base = options.image_base;
  // resize() zero-fills, which supplies both the alignment padding and the contents of
  // uninitialized data.
  image.bytes.resize(layout.image_size);
  copy_contents(parsed, layout.placements, image.bytes);

  detail::SymbolTable symbols =
      detail::resolve_symbols(parsed, layout.placements, options.externals);
  if (mox_log::enabled(kTarget, mox_log::Level::Debug)) {
    mox_log::debug(kTarget, "resolved linked symbols", {{"symbols", symbols_text(symbols)}});
  }

  // Must follow copy_contents(): some relocation types merge a field into the word already in the
  // image, and a later copy would overwrite the patches.
  detail::relocate(parsed, layout.placements, symbols, image.bytes, options.image_base);

  const auto entry = symbols.find(options.entry_symbol);
  // A root found during reachability can still be absent here, because resolve_symbols() drops
  // symbols whose section was not placed, for example an empty one.
  if (entry == symbols.end()) {
    throw ElfError::link("missing entry symbol " + options.entry_symbol);
  }
  image.entry = entry->second;
  image.segments = detail::merge_segments(layout.placements);
  image.symbols = std::move(symbols);
  mox_log::debug(kTarget, "tile image linked",
                 {{"bytes", image.bytes.size()},
                  {"symbols", image.symbols.size()},
                  {"entry", fmt::format("0x{:x}", image.entry)}});
  return image;
}

}  // namespace mox_elf
