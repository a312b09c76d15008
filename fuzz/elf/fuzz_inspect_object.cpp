// Any byte string given to inspect_object ends in a summary or in an Object or Link
// error; nothing else may escape, and no read may leave the buffer.
#include <cstdlib>
#include <mox_elf/elf_error.hpp>
#include <mox_elf/object_summary.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto summary = mox_elf::inspect_object({data, size});
    (void)mox_elf::summary_json(summary);
  } catch (const mox_elf::ElfError& error) {
    if (error.kind() != mox_elf::ElfError::Kind::Object &&
        error.kind() != mox_elf::ElfError::Kind::Link) {
      std::abort();
    }
  }
  return 0;
}
