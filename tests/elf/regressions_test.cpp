// Inputs that once broke inspection or linking (fuzzer findings and hand-made
// malformed objects). Each must end in a result or in an Object or Link error.
#include <gtest/gtest.h>

#include <filesystem>
#include <mox_base/file.hpp>
#include <mox_elf/elf_error.hpp>
#include <mox_elf/linker.hpp>
#include <mox_elf/object_summary.hpp>

namespace {

namespace fs = std::filesystem;

const fs::path kFolder = fs::path(MOX_SOURCE_DIR) / "tests" / "elf" / "regressions";

// An Object or Link error whose text says what went wrong (libelf's error state is
// read once: reading it clears it, and a second read gives "no error").
bool expected_kind(const mox_elf::ElfError& error) {
  return (error.kind() == mox_elf::ElfError::Kind::Object ||
          error.kind() == mox_elf::ElfError::Kind::Link) &&
         error.detail() != "no error" && !error.detail().empty();
}

TEST(Regressions, EveryInputEndsInAResultOrAnObjectOrLinkError) {
  std::size_t inputs = 0;
  for (const auto& entry : fs::directory_iterator(kFolder)) {
    if (entry.path().extension() != ".bin") continue;
    ++inputs;
    // Read as the program reads files, into a read-only mapping: the reader works on
    // the bytes in place and must never write to them.
    const mox_base::SharedBytes file = mox_base::read_file(entry.path());
    const std::span<const std::uint8_t> bytes = file.span();
    try {
      (void)mox_elf::summary_json(mox_elf::inspect_object(bytes));
    } catch (const mox_elf::ElfError& error) {
      EXPECT_TRUE(expected_kind(error)) << entry.path() << ": " << error.what();
    }
    mox_elf::LinkOptions options;
    options.image_base = 0x4c000;
    options.regions = {{0x4c000, 0x80000}};
    options.entry_symbol = "main";
    const std::span<const std::uint8_t> objects[] = {bytes};
    try {
      (void)mox_elf::link(objects, options);
    } catch (const mox_elf::ElfError& error) {
      EXPECT_TRUE(expected_kind(error)) << entry.path() << ": " << error.what();
    }
  }
  EXPECT_GT(inputs, 0u);
}

}  // namespace
