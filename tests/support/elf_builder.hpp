// Builds Vastor ELF relocatable objects in memory for tests, fuzz seeds and benchmarks:
// sections with flags and alignment, symbols with type, binding and section, and REL
// or RELA entries. The symbol table, string tables and relocation sections are laid
// out by build(). A test states its object in a few lines:
//
//   mox_test::ElfBuilder object;
//   const auto text = object.code(".text", {0, 0, 0, 0});
//   const auto main = object.symbol("main", text, 0);
//   object.rela(text, 0, 4, main, 8);
//   auto bytes = object.build();
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mox_test {

using Bytes = std::vector<std::uint8_t>;

class ElfBuilder {
 public:
  static constexpr std::uint16_t kVastor = 0xF8;

  ElfBuilder& machine(std::uint16_t value) {
    machine_ = value;
    return *this;
  }

  // Any section; returns its header index. `size` is used for SHT_NOBITS only.
  std::size_t section(std::string name, std::uint32_t type, std::uint64_t flags, Bytes contents,
                      std::uint32_t alignment = 1, std::uint32_t nobits_size = 0);
  std::size_t code(std::string name, Bytes contents, std::uint32_t alignment = 4);
  std::size_t data(std::string name, Bytes contents, std::uint32_t alignment = 4);
  std::size_t rodata(std::string name, Bytes contents, std::uint32_t alignment = 4);
  std::size_t bss(std::string name, std::uint32_t size, std::uint32_t alignment = 4);
  // An allocated code section stored zlib-compressed (SHF_COMPRESSED).
  std::size_t compressed_code(std::string name, const Bytes& contents, std::uint32_t alignment = 4);

  // Appends a symbol; returns its symbol-table index (0 is the null symbol).
  std::size_t symbol(std::string name, std::uint16_t section, std::uint32_t value,
                     unsigned type = 2 /* STT_FUNC */, unsigned binding = 1 /* STB_GLOBAL */);
  std::size_t undefined(std::string name, unsigned binding = 1 /* STB_GLOBAL */);

  void rel(std::size_t section, std::uint32_t offset, std::uint32_t type, std::size_t symbol);
  void rela(std::size_t section, std::uint32_t offset, std::uint32_t type, std::size_t symbol,
            std::int32_t addend);

  Bytes build() const;

 private:
  struct Section {
    std::string name;
    std::uint32_t type;
    std::uint64_t flags;
    Bytes contents;
    std::uint32_t alignment;
    std::uint32_t nobits_size;
  };
  struct Symbol {
    std::string name;
    std::uint16_t section;
    std::uint32_t value;
    unsigned type;
    unsigned binding;
  };
  struct Relocation {
    std::size_t section;
    bool with_addend;
    std::uint32_t offset;
    std::uint32_t type;
    std::size_t symbol;
    std::int32_t addend;
  };

  std::uint16_t machine_ = kVastor;
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
  std::vector<Relocation> relocations_;
};

}  // namespace mox_test
