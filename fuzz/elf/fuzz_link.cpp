// One object from the fuzzer, linked with the options object-link uses: a single
// region [0x4c000, 0x80000), relocation base 0x4c000, entry "main", one external.
// The link ends in an image or in an Object or Link error.
#include <cstdlib>
#include <mox_elf/elf_error.hpp>
#include <mox_elf/linker.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mox_elf::LinkOptions options;
  options.image_base = 0x4c000;
  options.regions = {{0x4c000, 0x80000}};
  options.entry_symbol = "main";
  options.externals = {{"host", 0x90000}};
  const std::span<const std::uint8_t> objects[] = {{data, size}};
  try {
    const auto image = mox_elf::link(objects, options);
    if (image.bytes.size() > 0x80000 - 0x4c000) std::abort();
  } catch (const mox_elf::ElfError& error) {
    if (error.kind() != mox_elf::ElfError::Kind::Object &&
        error.kind() != mox_elf::ElfError::Kind::Link) {
      std::abort();
    }
  }
  return 0;
}
