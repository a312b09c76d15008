/*
 * Checks that a byte buffer is an ELF32 object for the expected machine, then condenses it into a
 * summary that can also be written as JSON. Symbol names are gathered as views into the object and
 * turned into owned strings before it goes away, so the summary outlives the input bytes.
 * Relocation types are collected across all sections that relocation tables apply to.
 */
#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <mox_base/json.hpp>
#include <mox_base/little_endian.hpp>
#include <mox_elf/elf_error.hpp>
#include <mox_elf/object_summary.hpp>
#include <new>
#include <string_view>

#include "elf_object.hpp"

namespace mox_elf {
namespace {

// The 20-byte minimum covers the furthest field read, the two-byte machine number at offset 18.
// Byte 4 is the file class and byte 5 the data encoding; 1 in each means 32-bit and little-endian.
void check_header(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kMagic[] = {0x7F, 'E', 'L', 'F'};
  if (bytes.size() < 20 || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin()) ||
      bytes[4] != 1 || bytes[5] != 1) {
    throw ElfError::link("kernel object is not little-endian ELF32");
  }
  const unsigned machine = mox_base::load_le16(bytes.data() + 18);
  if (machine != kVastorMachine) {
    throw ElfError::link(fmt::format("ELF machine 0x{:x} is not Vastor", machine));
  }
}

}  // namespace

ObjectSummary inspect_object(std::span<const std::uint8_t> bytes) {
  // Runs before libelf sees the bytes, so a file of the wrong kind or machine is reported as a
  // link error and not as a reader failure.
  check_header(bytes);
  detail::ElfObject object(bytes);
  ObjectSummary summary;

  // The names are sorted as views into the object's string table, then copied once.
  std::vector<std::string_view> defined;
  std::vector<std::string_view> undefined;
  defined.reserve(object.symbol_count());
  for (std::size_t index = 0; index < object.symbol_count(); ++index) {
    const detail::Symbol symbol = object.symbol(index);
    const auto name = object.symbol_name(symbol);
    // Also drops the null symbol at index 0, whose name is normally empty, and symbols whose names
    // are not valid UTF-8.
    if (!name || name->empty() || symbol.type == STT_FILE) continue;
    if (symbol.shndx == SHN_UNDEF) {
      undefined.push_back(*name);
    } else if (detail::is_definition(symbol, name)) {
      defined.push_back(*name);
    }
  }
  // Sorts bytewise and keeps duplicates, so a name that occurs twice in the symbol table is listed
  // twice.
  const auto sorted = [](std::vector<std::string_view>& names) {
    std::sort(names.begin(), names.end());
    return std::vector<std::string>(names.begin(), names.end());
  };
  summary.defined_symbols = sorted(defined);
  summary.undefined_symbols = sorted(undefined);

  // The set removes repeats, and reading it from 0 upward gives ascending order: types 5, 1, 5 are
  // reported as 1, 5.
  std::bitset<256> types;  // relocation types are the low 8 bits of r_info
  summary.sections.reserve(object.section_count());
  for (std::size_t index = 1; index < object.section_count(); ++index) {
    object.for_each_relocation(
        index, [&](const detail::Relocation& relocation) { types.set(relocation.type); });
    // A section whose name cannot be read is left out, so positions in this list need not match
    // section indexes.
    if (const auto name = object.section_name(index)) summary.sections.emplace_back(*name);
  }
  for (std::uint32_t type = 0; type < types.size(); ++type) {
    if (types.test(type)) summary.relocation_types.push_back(type);
  }
  return summary;
}

std::string summary_json(const ObjectSummary& summary) {
  const auto strings = [](mox_base::JsonWriter& json, const std::vector<std::string>& list) {
    json.begin_array();
    for (const std::string& text : list) json.string(text);
    json.end_array();
  };
  std::string text;
  try {
    mox_base::JsonWriter json(text);
    json.begin_object();
    json.key("architecture").string(summary.architecture);
    strings(json.key("sections"), summary.sections);
    strings(json.key("defined_symbols"), summary.defined_symbols);
    strings(json.key("undefined_symbols"), summary.undefined_symbols);
    json.key("relocation_types").begin_array();
    for (const std::uint32_t type : summary.relocation_types) json.unsigned_number(type);
    json.end_array().end_object();
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the text, so it passes through unchanged instead of
    // becoming a Json error.
    throw;
  } catch (const std::exception& error) {
    // The writer's one failure: a name that is not valid UTF-8 cannot be a JSON string.
    ElfError::throw_json(error.what());
  }
  return text;
}

}  // namespace mox_elf
