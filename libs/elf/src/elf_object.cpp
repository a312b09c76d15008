/*
 * Opens an ELF image through libelf, records its section headers, relocation tables and symbol
 * table in one pass, and answers lookups from that record. The constructor and make_private both
 * go through open, which rebuilds all of this state. Decompressing a section first switches the
 * object to a private copy, so libelf section and data pointers fetched before that switch must be
 * fetched again. Earlier readers are kept until the object dies, which keeps the views already
 * handed out valid.
 */
#include "elf_object.hpp"

#include <algorithm>
#include <cstring>
#include <mox_base/utf8.hpp>
#include <mox_elf/elf_error.hpp>

namespace mox_elf::detail {
namespace {

// libelf requires elf_version to be called before its other functions. The static local makes that
// happen once, also when several threads open objects together.
void ensure_library_version() {
  static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
  if (!ready) ElfError::throw_object("libelf version mismatch");
}

// Names are text: one that is not valid UTF-8 counts as unreadable.
std::optional<std::string_view> text_name(const char* name) {
  if (name == nullptr) {
    elf_errno();  // clear: an unreadable name is not an error to the caller
    return std::nullopt;
  }
  const std::string_view text(name);
  if (!mox_base::valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

void throw_reader_error() { throw_reader_error(elf_errno()); }

void throw_reader_error(int code) {
  // Code 0: libelf failed without recording why.
  const char* text = code != 0 ? elf_errmsg(code) : nullptr;
  ElfError::throw_object(text != nullptr ? text : "malformed ELF object");
}

// The order of the tests decides sections with several flags: executable wins over the rest, and
// writable wins over strings, so ALLOC with WRITE and STRINGS is Data. PROGBITS without SHF_ALLOC,
// such as debug information, ends up as Other.
SectionKind section_kind(const GElf_Shdr& header) {
  if (header.sh_type == SHT_PROGBITS && (header.sh_flags & SHF_ALLOC) != 0) {
    if ((header.sh_flags & SHF_EXECINSTR) != 0) return SectionKind::Code;
    if ((header.sh_flags & SHF_TLS) != 0) return SectionKind::Other;
    if ((header.sh_flags & SHF_WRITE) != 0) return SectionKind::Data;
    if ((header.sh_flags & SHF_STRINGS) != 0) return SectionKind::ReadOnlyStrings;
    return SectionKind::ReadOnlyData;
  }
  if (header.sh_type == SHT_NOBITS && (header.sh_flags & SHF_TLS) == 0) {
    return SectionKind::UninitializedData;
  }
  return SectionKind::Other;
}

// SHN_ABS (0xFFF1) and SHN_COMMON (0xFFF2) fall in the reserved range and do not count as
// definitions, while SHN_XINDEX (0xFFFF) passes because it stands for a real section. Among
// untyped symbols only local ones with a readable name starting with '$' are left out.
bool is_definition(const Symbol& symbol, std::optional<std::string_view> name) {
  if (symbol.shndx == SHN_UNDEF || reserved_index(symbol.shndx)) return false;
  switch (symbol.type) {
    case STT_OBJECT:
    case STT_FUNC:
      return true;
    case STT_NOTYPE:
      return symbol.binding != STB_LOCAL || !name || !name->starts_with('$');
    default:
      return false;
  }
}

ElfObject::ElfObject(std::span<const std::uint8_t> bytes) : bytes_(bytes) {
  ensure_library_version();
  // libelf wants a non-null image even when it is empty.
  static constexpr std::uint64_t kNothing = 0;
  open(bytes_.empty() ? reinterpret_cast<const std::uint8_t*>(&kNothing) : bytes_.data());
}

// The size is rounded up to whole 64-bit words plus one: 20 bytes take (20 + 7) / 8 + 1 = 4 words,
// and an empty input still gets one word, so the pointer is never null. Later calls return at
// once, which keeps changes already made in the copy.
void ElfObject::make_private() {
  if (storage_) return;
  storage_ = std::make_unique_for_overwrite<std::uint64_t[]>(
      (bytes_.size() + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t) + 1);
  if (!bytes_.empty()) std::memcpy(storage_.get(), bytes_.data(), bytes_.size());
  open(reinterpret_cast<const std::uint8_t*>(storage_.get()));
}

void ElfObject::open(const std::uint8_t* image) {
  // Views handed out so far point into the caller's bytes or into memory the earlier
  // reader owns, which is kept.
  if (elf_) retired_.push_back(std::move(elf_));
  // This function can run a second time on the private copy, so everything derived from the
  // previous reader is cleared before the new one is examined.
  headers_.clear();
  sections_.clear();
  relocation_tables_.clear();
  symbol_table_ = 0;
  symbols_ = nullptr;
  extended_indexes_ = nullptr;
  symbol_count_ = 0;
  // libelf writes to the image only through the calls below that change it, each
  // made after make_private().
  elf_.reset(elf_memory(const_cast<char*>(reinterpret_cast<const char*>(image)), bytes_.size()));
  if (!elf_) throw_reader_error();
  if (elf_kind(elf_.get()) != ELF_K_ELF) ElfError::throw_object("not an ELF object file");
  GElf_Ehdr file_header;
  if (gelf_getehdr(elf_.get(), &file_header) == nullptr) throw_reader_error();

  std::size_t count = 0;
  if (elf_getshdrnum(elf_.get(), &count) != 0) throw_reader_error();
  // libelf quietly drops a section header table that does not fit in the file; such a
  // file is truncated, not an object without sections.
  const std::uint64_t declared = std::max<std::uint64_t>(count, file_header.e_shnum);
  if (file_header.e_shoff != 0 || declared != 0) {
    const std::uint64_t entry = gelf_fsize(elf_.get(), ELF_T_SHDR, 1, EV_CURRENT);
    // Testing the offset first keeps the subtraction from wrapping, and dividing avoids a product
    // that could overflow. With 40-byte headers, a 1000-byte file and e_shoff 600, the remaining
    // 400 bytes hold 10 headers, so 11 declared ones are refused.
    if (entry == 0 || file_header.e_shoff > bytes_.size() ||
        (bytes_.size() - file_header.e_shoff) / entry < declared) {
      ElfError::throw_object("section header table lies outside the file");
    }
  }
  if (count > 0 && elf_getshdrstrndx(elf_.get(), &string_table_) != 0) throw_reader_error();
  headers_.resize(count);
  sections_.resize(count);
  for (std::size_t index = 0; index < count; ++index) {
    Elf_Scn* scn = elf_getscn(elf_.get(), index);
    if (scn == nullptr) throw_reader_error();
    sections_[index] = scn;
    if (gelf_getshdr(scn, &headers_[index]) == nullptr) throw_reader_error();
    // libelf reads compression headers and decompresses only sections without
    // SHF_ALLOC. The flag is cleared in the private copy libelf works on; the headers
    // kept here, which decide what is linked, keep the flags as stored.
    if ((headers_[index].sh_flags & (SHF_COMPRESSED | SHF_ALLOC)) == (SHF_COMPRESSED | SHF_ALLOC)) {
      // make_private calls open again with storage_ set, and that inner pass does the complete
      // indexing. This pass has to stop here, since its reader has been retired and its vectors
      // rebuilt; the recursion goes no deeper than one level.
      if (!storage_) return make_private();
      GElf_Shdr unallocated = headers_[index];
      unallocated.sh_flags &= ~static_cast<GElf_Xword>(SHF_ALLOC);
      if (gelf_update_shdr(scn, &unallocated) == 0) throw_reader_error();
    }
  }
  relocation_tables_.reserve(static_cast<std::size_t>(
      std::count_if(headers_.begin(), headers_.end(), [](const GElf_Shdr& header) {
        return header.sh_type == SHT_REL || header.sh_type == SHT_RELA;
      })));
  for (std::size_t index = 1; index < count; ++index) {
    const GElf_Shdr& header = headers_[index];
    if (header.sh_type == SHT_REL || header.sh_type == SHT_RELA) {
      // A table whose sh_info is 0 or outside the header table applies to no section here, so it
      // is not indexed and for_each_relocation does not visit it.
      if (header.sh_info >= 1 && header.sh_info < count) {
        relocation_tables_.emplace_back(header.sh_info, index);
      }
    } else if (header.sh_type == SHT_SYMTAB && symbol_table_ == 0) {
      symbol_table_ = index;
    }
  }
  // for_each_relocation finds its first table by binary search and depends on this order. Pairs
  // (3,7), (2,9), (3,5) become (2,9), (3,5), (3,7), so section 3 is served by table 5 and then
  // table 7.
  std::sort(relocation_tables_.begin(), relocation_tables_.end());
  if (symbol_table_ != 0) {
    symbols_ = data(symbol_table_);
    const std::size_t entry = gelf_fsize(elf_.get(), ELF_T_SYM, 1, EV_CURRENT);
    if (entry == 0) throw_reader_error();
    // An empty table gives a count of 0, after which symbol rejects every index.
    symbol_count_ = symbols_->d_size / entry;
    for (std::size_t index = 1; index < count; ++index) {
      // An extended index table names the symbol table it belongs to in sh_link; one that belongs
      // to another symbol table would give wrong section numbers.
      if (headers_[index].sh_type == SHT_SYMTAB_SHNDX && headers_[index].sh_link == symbol_table_) {
        extended_indexes_ = data(index);
        break;
      }
    }
  }
}

Elf_Scn* ElfObject::section(std::size_t index) const { return sections_.at(index); }

Elf_Data* ElfObject::data(std::size_t index) const {
  Elf_Data* result = elf_getdata(section(index), nullptr);
  if (result == nullptr) {
    // elf_getdata returns null both for an error and for a section without data, and only the
    // error code tells them apart. The code is taken here once, because reading it clears it.
    if (const int code = elf_errno(); code != 0) throw_reader_error(code);
    // A section without contents reads as empty.
    thread_local Elf_Data empty{};
    // One descriptor per thread serves all empty sections, so it is reset in case a previous user
    // changed it.
    empty = Elf_Data{};
    return &empty;
  }
  return result;
}

std::optional<std::string_view> ElfObject::section_name(std::size_t index) const {
  return text_name(elf_strptr(elf_.get(), string_table_, headers_[index].sh_name));
}

// For a compressed section sh_size counts the stored bytes, so the size comes from the compression
// header instead. SHT_NOBITS occupies no file space and cannot hold such a header, so its sh_size
// stands.
std::uint64_t ElfObject::contents_size(std::size_t index) const {
  const GElf_Shdr& header = headers_[index];
  if ((header.sh_flags & SHF_COMPRESSED) == 0 || header.sh_type == SHT_NOBITS) {
    return header.sh_size;
  }
  GElf_Chdr compression;
  if (gelf_getchdr(section(index), &compression) == nullptr) throw_reader_error();
  return compression.ch_size;
}

std::uint64_t ElfObject::contents_alignment(std::size_t index) const {
  const GElf_Shdr& header = headers_[index];
  if ((header.sh_flags & SHF_COMPRESSED) == 0 || header.sh_type == SHT_NOBITS) {
    return header.sh_addralign;
  }
  GElf_Chdr compression;
  if (gelf_getchdr(section(index), &compression) == nullptr) throw_reader_error();
  return compression.ch_addralign;
}

std::span<const std::uint8_t> ElfObject::contents(std::size_t index) {
  Elf_Scn* scn = section(index);
  GElf_Shdr current;
  // Asks libelf for the present header instead of using headers_, which keeps the flags as stored.
  // A section decompressed by an earlier call no longer carries SHF_COMPRESSED here and is not
  // decompressed twice.
  if (gelf_getshdr(scn, &current) == nullptr) throw_reader_error();
  if ((current.sh_flags & SHF_COMPRESSED) != 0) {
    make_private();
    // make_private may have reopened the image, in which case the earlier section pointer belongs
    // to the retired reader.
    scn = section(index);
    // Type 0 asks elf_compress to decompress.
    if (elf_compress(scn, 0, 0) < 0) throw_reader_error();
  }
  const Elf_Data* contents = data(index);
  // For SHT_NOBITS libelf reports a size with no buffer; returning an empty span avoids a null
  // pointer paired with a non-zero length.
  if (contents->d_buf == nullptr) return {};
  return {static_cast<const std::uint8_t*>(contents->d_buf), contents->d_size};
}

Symbol ElfObject::symbol(std::size_t index) const {
  if (symbols_ == nullptr || index >= symbol_count_) {
    ElfError::throw_object("invalid symbol index " + std::to_string(index));
  }
  GElf_Sym raw;
  Elf32_Word extended = 0;
  if (gelf_getsymshndx(symbols_, extended_indexes_, static_cast<int>(index), &raw, &extended) ==
      nullptr) {
    throw_reader_error();
  }
  Symbol result;
  result.name_offset = raw.st_name;
  result.value = raw.st_value;
  result.type = GELF_ST_TYPE(raw.st_info);
  result.binding = GELF_ST_BIND(raw.st_info);
  result.shndx = raw.st_shndx;
  // Only real sections fill result.section: a stored 5 gives 5, and 0xFFFF with an extended word
  // of 70000 gives 70000. Undefined and reserved indexes leave it empty, as does 0xFFFF without an
  // extended table, so callers must look at shndx to tell these cases apart.
  if (raw.st_shndx == SHN_XINDEX) {
    if (extended_indexes_ != nullptr) result.section = extended;
  } else if (raw.st_shndx != SHN_UNDEF && !reserved_index(raw.st_shndx)) {
    result.section = raw.st_shndx;
  }
  return result;
}

// The symbol must come from this object, since its name offset is looked up in the string table
// linked to this symbol table.
std::optional<std::string_view> ElfObject::symbol_name(const Symbol& symbol) const {
  return text_name(elf_strptr(elf_.get(), headers_[symbol_table_].sh_link, symbol.name_offset));
}

std::string_view ElfObject::symbol_name_or_throw(const Symbol& symbol) const {
  const char* name = elf_strptr(elf_.get(), headers_[symbol_table_].sh_link, symbol.name_offset);
  // The null case is handled before text_name, which would clear libelf's error code and lose the
  // reason.
  if (name == nullptr) throw_reader_error();
  const auto text = text_name(name);
  if (!text) ElfError::throw_object("symbol name is not valid UTF-8");
  return *text;
}

// The entry size depends on the table type: in ELF32, 24 bytes are three REL entries of 8 or two
// RELA entries of 12. A trailing partial entry is not counted.
std::size_t ElfObject::relocation_count(const Elf_Data* entries, bool with_addend) const {
  const std::size_t entry =
      gelf_fsize(elf_.get(), with_addend ? ELF_T_RELA : ELF_T_REL, 1, EV_CURRENT);
  if (entry == 0) throw_reader_error();
  return entries->d_size / entry;
}

Relocation ElfObject::relocation(Elf_Data* entries, bool with_addend, std::size_t entry) {
  Relocation result;
  const int at = static_cast<int>(entry);
  if (with_addend) {
    GElf_Rela raw;
    if (gelf_getrela(entries, at, &raw) == nullptr) throw_reader_error();
    result.offset = raw.r_offset;
    result.addend = raw.r_addend;
    // The gelf accessors widen r_info to the 64-bit layout, where the type has 32 bits; the mask
    // brings it back to the 8 bits ELF32 has.
    result.type = static_cast<std::uint32_t>(GELF_R_TYPE(raw.r_info)) & 0xFF;
    result.symbol = static_cast<std::uint32_t>(GELF_R_SYM(raw.r_info));
  } else {
    GElf_Rel raw;
    if (gelf_getrel(entries, at, &raw) == nullptr) throw_reader_error();
    result.offset = raw.r_offset;
    result.type = static_cast<std::uint32_t>(GELF_R_TYPE(raw.r_info)) & 0xFF;
    result.symbol = static_cast<std::uint32_t>(GELF_R_SYM(raw.r_info));
  }
  return result;
}

}  // namespace mox_elf::detail
