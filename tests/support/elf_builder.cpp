/*
 * Collects sections, symbols and relocations in call order and lays them out as a 32-bit
 * little-endian relocatable ELF file. Adding a section or symbol returns the index it will have in
 * the finished file, so later calls can refer to it before anything is written. build() puts the
 * added sections first, then the symbol table, its strings, the relocation tables and the section
 * names, with the section headers at the end. Indices are written as given, so an object may also
 * refer to sections that do not exist.
 */
#include "elf_builder.hpp"

#include <elf.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <stdexcept>

namespace mox_test {
namespace {

// Null-terminated names found by byte offset. The table starts with a zero byte, so offset 0 means
// the empty name. Adding "main" and then "foo" to a new table gives 1 and 6; equal names are
// stored again.
class StringTable {
 public:
  StringTable() : bytes_(1, 0) {}
  std::uint32_t add(const std::string& text) {
    if (text.empty()) return 0;
    const auto offset = static_cast<std::uint32_t>(bytes_.size());
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
    return offset;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

template <typename T>
void append(Bytes& out, const T& value) {
  // Copies the value as it lies in memory, so it must be a plain struct, and the host must be
  // little-endian to match the ELFDATA2LSB mark set in build().
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), raw, raw + sizeof value);
}

// The alignment must not be zero, because it is a divisor.
void pad_to(Bytes& out, std::size_t alignment) {
  while (out.size() % alignment != 0) out.push_back(0);
}

}  // namespace

std::size_t ElfBuilder::section(std::string name, std::uint32_t type, std::uint64_t flags,
                                Bytes contents, std::uint32_t alignment,
                                std::uint32_t nobits_size) {
  sections_.push_back({std::move(name), type, flags, std::move(contents), alignment, nobits_size});
  // Header 0 is the null section, so the first section added has index 1, the size after the push.
  return sections_.size();
}

std::size_t ElfBuilder::code(std::string name, Bytes contents, std::uint32_t alignment) {
  return section(std::move(name), SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, std::move(contents),
                 alignment);
}

std::size_t ElfBuilder::data(std::string name, Bytes contents, std::uint32_t alignment) {
  return section(std::move(name), SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, std::move(contents),
                 alignment);
}

std::size_t ElfBuilder::rodata(std::string name, Bytes contents, std::uint32_t alignment) {
  return section(std::move(name), SHT_PROGBITS, SHF_ALLOC, std::move(contents), alignment);
}

std::size_t ElfBuilder::bss(std::string name, std::uint32_t size, std::uint32_t alignment) {
  return section(std::move(name), SHT_NOBITS, SHF_ALLOC | SHF_WRITE, {}, alignment, size);
}

std::size_t ElfBuilder::compressed_code(std::string name, const Bytes& contents,
                                        std::uint32_t alignment) {
  // A compressed section starts with this header, which gives the unpacked size and alignment, and
  // the zlib stream follows. The stored section is aligned to 4 for the header's sake.
  Elf32_Chdr header{};
  header.ch_type = ELFCOMPRESS_ZLIB;
  header.ch_size = static_cast<Elf32_Word>(contents.size());
  header.ch_addralign = alignment;
  uLongf length = compressBound(contents.size());
  Bytes packed(length);
  if (compress(packed.data(), &length, contents.data(), contents.size()) != Z_OK) {
    throw std::runtime_error("zlib compress failed");
  }
  // compress() has replaced the upper bound in length with the actual size.
  packed.resize(length);
  Bytes stored;
  append(stored, header);
  stored.insert(stored.end(), packed.begin(), packed.end());
  return section(std::move(name), SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR | SHF_COMPRESSED,
                 std::move(stored), 4);
}

std::size_t ElfBuilder::symbol(std::string name, std::uint16_t section, std::uint32_t value,
                               unsigned type, unsigned binding) {
  symbols_.push_back({std::move(name), section, value, type, binding});
  return symbols_.size();
}

std::size_t ElfBuilder::undefined(std::string name, unsigned binding) {
  return symbol(std::move(name), SHN_UNDEF, 0, STT_NOTYPE, binding);
}

void ElfBuilder::rel(std::size_t section, std::uint32_t offset, std::uint32_t type,
                     std::size_t symbol) {
  // build() does not write this 0: an Elf32_Rel entry has no addend field.
  relocations_.push_back({section, false, offset, type, symbol, 0});
}

void ElfBuilder::rela(std::size_t section, std::uint32_t offset, std::uint32_t type,
                      std::size_t symbol, std::int32_t addend) {
  relocations_.push_back({section, true, offset, type, symbol, addend});
}

Bytes ElfBuilder::build() const {
  struct Out {
    std::string name;
    Elf32_Shdr header;
    Bytes contents;
  };
  std::vector<Out> out;
  for (const Section& s : sections_) {
    Elf32_Shdr header{};
    header.sh_type = s.type;
    header.sh_flags = static_cast<Elf32_Word>(s.flags);
    header.sh_addralign = s.alignment;
    header.sh_size =
        s.type == SHT_NOBITS ? s.nobits_size : static_cast<Elf32_Word>(s.contents.size());
    out.push_back({s.name, header, s.contents});
  }

  // Header indices count the null header, so an index is the position in out plus one. With two
  // added sections, .symtab is 3, .strtab 4 and the first relocation table 5.
  const std::size_t symtab_index = out.size() + 1;
  StringTable names;
  Bytes symtab;
  append(symtab, Elf32_Sym{});
  std::uint32_t first_global = 1;
  for (std::size_t i = 0; i < symbols_.size(); ++i) {
    const Symbol& s = symbols_[i];
    Elf32_Sym sym{};
    sym.st_name = names.add(s.name);
    sym.st_value = s.value;
    sym.st_info = static_cast<unsigned char>(ELF32_ST_INFO(s.binding, s.type));
    sym.st_shndx = s.section;
    append(symtab, sym);
    // sh_info is one past the last local symbol. Entry i has table index i + 1, so a local first
    // entry gives 2. ELF wants locals before globals and the call order is kept, so locals have to
    // be added first.
    if (s.binding == STB_LOCAL) first_global = static_cast<std::uint32_t>(i + 2);
  }
  Elf32_Shdr symtab_header{};
  symtab_header.sh_type = SHT_SYMTAB;
  symtab_header.sh_link = static_cast<Elf32_Word>(symtab_index + 1);
  symtab_header.sh_info = first_global;
  symtab_header.sh_entsize = sizeof(Elf32_Sym);
  symtab_header.sh_addralign = 4;
  out.push_back({".symtab", symtab_header, symtab});
  Elf32_Shdr strtab_header{};
  strtab_header.sh_type = SHT_STRTAB;
  strtab_header.sh_addralign = 1;
  out.push_back({".strtab", strtab_header, names.bytes()});

  // One relocation section per (target section, kind), in order of first use.
  std::map<std::pair<std::size_t, bool>, std::size_t> tables;
  for (const Relocation& r : relocations_) {
    const auto key = std::make_pair(r.section, r.with_addend);
    auto found = tables.find(key);
    if (found == tables.end()) {
      Elf32_Shdr header{};
      header.sh_type = r.with_addend ? SHT_RELA : SHT_REL;
      header.sh_link = static_cast<Elf32_Word>(symtab_index);
      header.sh_info = static_cast<Elf32_Word>(r.section);
      header.sh_entsize = r.with_addend ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel);
      header.sh_addralign = 4;
      // A target outside the added sections is named by its number: with two sections, a REL entry
      // for section 9 goes to ".rel9".
      const std::string target = r.section >= 1 && r.section <= sections_.size()
                                     ? sections_[r.section - 1].name
                                     : std::to_string(r.section);
      out.push_back({(r.with_addend ? ".rela" : ".rel") + target, header, {}});
      // The map keeps a position, not a reference, since a later push_back can move the elements
      // of out.
      found = tables.emplace(key, out.size() - 1).first;
    }
    Bytes& entries = out[found->second].contents;
    const auto info = ELF32_R_INFO(static_cast<Elf32_Word>(r.symbol), r.type);
    if (r.with_addend) {
      append(entries, Elf32_Rela{r.offset, info, r.addend});
    } else {
      append(entries, Elf32_Rel{r.offset, info});
    }
  }
  for (Out& table : out) {
    if (table.header.sh_type == SHT_REL || table.header.sh_type == SHT_RELA) {
      table.header.sh_size = static_cast<Elf32_Word>(table.contents.size());
    }
  }
  out[symtab_index - 1].header.sh_size = static_cast<Elf32_Word>(symtab.size());
  out[symtab_index].header.sh_size = static_cast<Elf32_Word>(names.bytes().size());

  StringTable section_names;
  for (Out& s : out) s.header.sh_name = section_names.add(s.name);
  Elf32_Shdr shstrtab_header{};
  shstrtab_header.sh_type = SHT_STRTAB;
  shstrtab_header.sh_addralign = 1;
  // The table holds its own name too, so the name is added before the bytes are copied below.
  shstrtab_header.sh_name = section_names.add(".shstrtab");
  out.push_back({".shstrtab", shstrtab_header, section_names.bytes()});
  out.back().header.sh_size = static_cast<Elf32_Word>(out.back().contents.size());

  // Room for the file header, which is filled in last because e_shoff is known only once the
  // contents are placed.
  Bytes image(sizeof(Elf32_Ehdr), 0);
  for (Out& s : out) {
    // After the 52-byte file header, an alignment of 16 gives offset 64. An alignment of 0 counts
    // as 1.
    pad_to(image, std::max<std::uint32_t>(s.header.sh_addralign, 1));
    s.header.sh_offset = static_cast<Elf32_Off>(image.size());
    // SHT_NOBITS sections get an offset but no file bytes; sh_size still gives their size in
    // memory.
    if (s.header.sh_type != SHT_NOBITS) {
      image.insert(image.end(), s.contents.begin(), s.contents.end());
    }
  }
  pad_to(image, 4);
  const auto section_headers = static_cast<Elf32_Off>(image.size());
  append(image, Elf32_Shdr{});
  for (const Out& s : out) append(image, s.header);

  Elf32_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS32;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_REL;
  header.e_machine = machine_;
  header.e_version = EV_CURRENT;
  header.e_shoff = section_headers;
  header.e_ehsize = sizeof(Elf32_Ehdr);
  header.e_shentsize = sizeof(Elf32_Shdr);
  // The count includes the null header, and .shstrtab was added last, so its index equals
  // out.size().
  header.e_shnum = static_cast<Elf32_Half>(out.size() + 1);
  header.e_shstrndx = static_cast<Elf32_Half>(out.size());
  std::memcpy(image.data(), &header, sizeof header);
  return image;
}

}  // namespace mox_test
