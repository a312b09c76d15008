// One ELF object opened with libelf, and the questions the inspector and the linker
// ask of it: section headers and names, symbols, relocation entries per section and
// section contents (compressed sections decompressed).
//
// libelf reads the caller's bytes in place (they must outlive the object, as views of
// them do), and the object copies them only before libelf would write: libelf rewrites
// section headers in place to decompress a section, and the caller's buffer is often a
// read-only file mapping. Most objects have no compressed section and are never
// copied. Every reader failure is thrown as ElfError Object with libelf's description.
#pragma once

#include <gelf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace mox_elf::detail {

struct Symbol {
  std::uint32_t name_offset = 0;
  std::uint64_t value = 0;
  unsigned type = 0;                   // STT_*
  unsigned binding = 0;                // STB_*
  std::uint16_t shndx = 0;             // as stored
  std::optional<std::size_t> section;  // a real section index, extended indexes resolved
};

struct Relocation {
  std::uint64_t offset = 0;
  std::uint32_t type = 0;    // ELF32_R_TYPE: the low 8 bits of r_info
  std::uint32_t symbol = 0;  // symbol index, 0 for none
  std::int64_t addend = 0;   // 0 for SHT_REL entries
};

// What a section is to the linker.
enum class SectionKind { Code, Data, ReadOnlyData, ReadOnlyStrings, UninitializedData, Other };

SectionKind section_kind(const GElf_Shdr& header);
inline bool linkable(SectionKind kind) { return kind != SectionKind::Other; }

// Section index range reserved by ELF (SHN_LORESERVE to SHN_HIRESERVE excluding the
// extended index SHN_XINDEX, which names a real section).
inline bool reserved_index(std::uint16_t shndx) { return shndx >= 0xFF00 && shndx <= 0xFFFE; }

// The definition rule shared by inspection, reachability and the symbol table.
// `name` is empty when the name cannot be read.
bool is_definition(const Symbol& symbol, std::optional<std::string_view> name);

class ElfObject {
 public:
  explicit ElfObject(std::span<const std::uint8_t> bytes);
  ElfObject(ElfObject&&) noexcept = default;
  ElfObject& operator=(ElfObject&&) noexcept = default;
  ~ElfObject() = default;

  // Number of section headers, the null section included.
  std::size_t section_count() const { return headers_.size(); }
  const GElf_Shdr& header(std::size_t index) const { return headers_[index]; }
  std::optional<std::string_view> section_name(std::size_t index) const;

  // Size and alignment of the section's contents: for a compressed section those of
  // the uncompressed data from its compression header.
  std::uint64_t contents_size(std::size_t index) const;
  std::uint64_t contents_alignment(std::size_t index) const;
  // The section's contents, decompressed if needed. The view lives as long as the object.
  std::span<const std::uint8_t> contents(std::size_t index);

  std::size_t symbol_count() const { return symbol_count_; }
  Symbol symbol(std::size_t index) const;
  std::optional<std::string_view> symbol_name(const Symbol& symbol) const;
  std::string_view symbol_name_or_throw(const Symbol& symbol) const;

  // Calls each(Relocation) for every entry of the SHT_REL and SHT_RELA sections that
  // apply to `section`, those sections in header order, entries in table order.
  template <typename Each>
  void for_each_relocation(std::size_t section, Each&& each) const {
    const auto first = std::lower_bound(relocation_tables_.begin(), relocation_tables_.end(),
                                        std::pair<std::size_t, std::size_t>{section, 0});
    for (auto it = first; it != relocation_tables_.end() && it->first == section; ++it) {
      const std::size_t table = it->second;
      const bool with_addend = headers_[table].sh_type == SHT_RELA;
      Elf_Data* entries = data(table);
      const std::size_t count = relocation_count(entries, with_addend);
      for (std::size_t i = 0; i < count; ++i) each(relocation(entries, with_addend, i));
    }
  }

 private:
  struct ElfEnd {
    void operator()(Elf* elf) const { elf_end(elf); }
  };

  // Reads `image` (the caller's bytes or the private copy) afresh.
  void open(const std::uint8_t* image);
  // Gives libelf a private, aligned copy of the bytes to change, once.
  void make_private();
  Elf_Scn* section(std::size_t index) const;
  Elf_Data* data(std::size_t index) const;
  std::size_t relocation_count(const Elf_Data* entries, bool with_addend) const;
  static Relocation relocation(Elf_Data* entries, bool with_addend, std::size_t entry);

  std::span<const std::uint8_t> bytes_;
  std::unique_ptr<std::uint64_t[]> storage_;  // the private copy, once made
  std::unique_ptr<Elf, ElfEnd> elf_;
  std::vector<std::unique_ptr<Elf, ElfEnd>> retired_;  // readers before the copy
  std::size_t string_table_ = 0;                       // section index of the section-name strings
  std::vector<GElf_Shdr> headers_;
  std::vector<Elf_Scn*> sections_;  // owned by elf_
  // (target section, relocation section), sorted: header order within one target.
  std::vector<std::pair<std::size_t, std::size_t>> relocation_tables_;
  std::size_t symbol_table_ = 0;  // 0: none
  Elf_Data* symbols_ = nullptr;
  Elf_Data* extended_indexes_ = nullptr;
  std::size_t symbol_count_ = 0;
};

// Throws ElfError Object with libelf's description of its last error.
[[noreturn]] void throw_reader_error();
// The same for an error code already taken from elf_errno() (which clears it).
[[noreturn]] void throw_reader_error(int code);

}  // namespace mox_elf::detail
