// Writes valid Vastor objects into the corpus folder given: the starting points from
// which the fuzzers mutate headers, tables and relocations.
#include <elf.h>

#include <fstream>
#include <iostream>
#include <string>

#include "elf_builder.hpp"

using mox_test::Bytes;
using mox_test::ElfBuilder;

namespace {

// The folder must already exist, since ofstream does not create it; an older seed of the same name
// is replaced.
void save(const std::string& folder, const std::string& name, const Bytes& bytes) {
  std::ofstream out(folder + "/seed-" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes every_type() {
  ElfBuilder object;
  const auto text = object.code(".text", Bytes(64, 0), 4);
  const auto data = object.data(".data", Bytes(16, 1), 8);
  const auto bss = object.bss(".bss", 32, 16);
  const auto main = object.symbol("main", static_cast<std::uint16_t>(text), 0);
  object.symbol("table", static_cast<std::uint16_t>(data), 0, STT_OBJECT);
  const auto zeros =
      object.symbol("zeros", static_cast<std::uint16_t>(bss), 0, STT_OBJECT, STB_LOCAL);
  // Left undefined here; fuzz_link lists "host" among its externals, so the two names must stay
  // equal for the link to resolve it.
  const auto host = object.undefined("host");
  const std::uint32_t types[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 15, 16, 17};
  std::uint32_t offset = 0;
  for (const std::uint32_t type : types) {
    // Odd types refer to main and even ones to zeros. Fourteen types at four-byte steps put the
    // last at offset 52, inside the 64 bytes of .text; a list of more than 16 needs a larger
    // section.
    object.rela(text, offset, type, type % 2 ? main : zeros, 0);
    offset += 4;
  }
  // REL entries have no addend field, so the addend comes from the bytes being relocated, here the
  // 0x01 fill of .data.
  object.rel(data, 0, 4, host);
  object.rel(data, 8, 5, main);
  return object.build();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " CORPUS_FOLDER\n";
    return 2;
  }
  const std::string folder = argv[1];
  {
    ElfBuilder object;
    // The symbol is named main because fuzz_link asks for that entry.
    object.symbol("main", static_cast<std::uint16_t>(object.code(".text", {1, 2, 3, 4})), 0);
    save(folder, "minimal", object.build());
  }
  save(folder, "every-type", every_type());
  {
    ElfBuilder object;
    const auto text = object.compressed_code(".text", Bytes(200, 0x42), 8);
    object.symbol("main", static_cast<std::uint16_t>(text), 0);
    object.symbol("limit", SHN_ABS, 0x1000, STT_NOTYPE, STB_GLOBAL);
    object.symbol("$x", static_cast<std::uint16_t>(text), 0, STT_NOTYPE, STB_LOCAL);
    object.symbol("file.c", SHN_ABS, 0, STT_FILE, STB_LOCAL);
    // In ELF, relocation offsets for a compressed section count in its uncompressed data, so 4
    // means the fifth of the 200 bytes.
    object.rel(text, 4, 8,
               object.symbol("", static_cast<std::uint16_t>(text), 0, STT_SECTION, STB_LOCAL));
    save(folder, "compressed", object.build());
  }
  return 0;
}
