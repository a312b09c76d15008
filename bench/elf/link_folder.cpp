// Reads every object named on the command line and links them with the entry `main`
// into one image placed upward from 0x4c000; prints the image size.
#include <cstdio>
#include <mox_base/file.hpp>
#include <mox_elf/linker.hpp>
#include <vector>

int main(int argc, char** argv) {
  std::vector<mox_base::SharedBytes> files;
  std::vector<std::span<const std::uint8_t>> objects;
  for (int i = 1; i < argc; ++i) files.push_back(mox_base::read_file(argv[i]));
  for (const auto& file : files) objects.push_back(file.span());
  mox_elf::LinkOptions options;
  options.image_base = 0x4c000;
  options.entry_symbol = "main";
  const auto image = mox_elf::link(objects, options);
  std::printf("bytes=%zu segments=%zu symbols=%zu\n", image.bytes.size(), image.segments.size(),
              image.symbols.size());
  return 0;
}
