// Seeds for fuzz_device_inputs: bootloader files and configuration images, each
// behind its selector byte.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mox_emulator/bootloader_elf.hpp>
#include <string>
#include <vector>

#include "device_fixture.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  int n = 0;
  // The fuzz target tests data[0] % 2, so selector 0 sends the remaining bytes to the Loader and 1
  // sends them to replay_configuration. The counter advances once per call, giving seed-0 to
  // seed-4, and a second run into the same folder overwrites those files.
  auto write = [&](std::uint8_t selector, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(dir / ("seed-" + std::to_string(n++)), std::ios::binary);
    out.put(static_cast<char>(selector));
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  };
  write(0, mox_emulator::sample_bootloader_elf(1024));
  write(0, mox_emulator::sample_bootloader_elf(4096));
  write(0, mox_emulator::executable_elf({{0x1000, {1, 2, 3, 4}, 0}, {0x4c000, {5, 6}, 16}}));
  write(1, mox_test::configuration_image());
  // 0x302c and 0x3030 are four apart, and 0x7fffc is the last multiple of four below 0x80000.
  write(1, mox_test::configuration_image({{0x100, 1}, {0x302c, 2}, {0x3030, 3}, {0x7fffc, 4}}));
  return 0;
}
