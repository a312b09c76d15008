// Writes COUNT objects of SIZE bytes of code and data each into FOLDER. Object 0 holds
// the entry `main` at the start of its code; object i's code refers to object i+1's
// function so that every object is reachable, and every object carries relocations of
// every type the linker accepts, with values each type can represent.
#include <elf.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "elf_builder.hpp"

using mox_test::Bytes;
using mox_test::ElfBuilder;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: " << argv[0] << " FOLDER COUNT BYTES_PER_OBJECT\n";
    return 2;
  }
  const std::string folder = argv[1];
  const int count = std::atoi(argv[2]);
  const std::size_t size = std::strtoull(argv[3], nullptr, 10);
  const std::size_t data_size = size / 4;
  const std::size_t code_size = size - data_size;
  const std::uint32_t accepted[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 15, 16, 17};

  for (int i = 0; i < count; ++i) {
    ElfBuilder object;
    Bytes code(code_size);
    for (std::size_t b = 0; b < code.size(); ++b) code[b] = static_cast<std::uint8_t>(b * 7 + i);
    const auto text = object.code(".text", std::move(code), 32);
    const auto data = object.data(".data", Bytes(data_size, static_cast<std::uint8_t>(i)), 8);
    const auto own = static_cast<std::uint16_t>(text);
    const auto section =
        object.symbol("", static_cast<std::uint16_t>(data), 0, STT_SECTION, STB_LOCAL);
    const auto small = object.symbol("small", SHN_ABS, 0x80, STT_NOTYPE, STB_LOCAL);
    object.symbol(i == 0 ? "main" : "f" + std::to_string(i), own, 0);
    const auto main = i == 0 ? std::size_t{3} : object.undefined("main");
    if (i + 1 < count) object.rela(text, 0, 4, object.undefined("f" + std::to_string(i + 1)), 0);

    // Relocation slots of 8 bytes through the code, cycling through the accepted types.
    std::size_t n = 0;
    for (std::uint32_t offset = 8; offset + 8 <= code_size; offset += 8, ++n) {
      const std::uint32_t type = accepted[n % std::size(accepted)];
      switch (type) {
        case 1:
        case 2:
          object.rela(text, offset, type, small, 0);
          break;
        case 4:
        case 5:
          object.rela(text, offset, type, section, static_cast<std::int32_t>(offset % 64));
          break;
        default:  // scaled and base-relative types: main sits at the image base
          object.rela(text, offset, type, main, 0);
          break;
      }
      if (n % 2 == 1) offset += 24;  // about one relocation per 16 bytes of code
    }
    const Bytes bytes = object.build();
    std::ofstream out(folder + "/object-" + std::to_string(10000 + i) + ".o", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  return 0;
}
