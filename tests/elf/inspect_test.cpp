/*
 * Checks how a relocatable object is summarised for display and which error each kind of bad input
 * gives. Objects are assembled in memory by ElfBuilder, passed to inspect_object, and the summary
 * is compared field by field or as JSON text. Inspection works in stages: identification bytes
 * first, then the machine number, then the full parse, and the error tests stop it at each stage
 * in turn.
 */
#include <elf.h>
#include <gtest/gtest.h>

#include <mox_elf/elf_error.hpp>
#include <mox_elf/object_summary.hpp>

#include "elf_builder.hpp"

namespace {

using mox_elf::ElfError;
using mox_test::Bytes;
using mox_test::ElfBuilder;

// Runs `inspect` and returns the ElfError it throws.
template <typename F>
ElfError elf_error_of(F&& inspect) {
  // Only ElfError is caught; another exception type leaves the helper and fails the test by
  // itself.
  try {
    inspect();
  } catch (const ElfError& error) {
    return error;
  }
  ADD_FAILURE() << "no ElfError thrown";
  // The failure is already recorded; this value only gives the caller something to return and
  // compare.
  return ElfError::link("");
}

Bytes minimal_object() {
  ElfBuilder object;
  object.symbol("main", static_cast<std::uint16_t>(object.code(".text", {1, 2, 3, 4})), 0);
  return object.build();
}

TEST(InspectHeader, RejectsWhatIsNotLittleEndianElf32) {
  const Bytes valid = minimal_object();
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // In the identification bytes, index 4 is the file class (2 is 64-bit), index 5 the byte order
  // (2 is big-endian) and index 1 the 'E' of the magic. Each copy differs from a valid object in
  // one byte.
  Bytes big_endian = valid, wide = valid, bad_magic = valid;
  big_endian[5] = 2;
  wide[4] = 2;
  bad_magic[1] = 'X';
  const Case cases[] = {
      {"19 bytes", Bytes(valid.begin(), valid.begin() + 19)},
      {"empty", {}},
      {"big-endian", big_endian},
      {"64-bit", wide},
      {"wrong magic", bad_magic},
  };
  for (const Case& c : cases) {
    const ElfError error = elf_error_of([&] { mox_elf::inspect_object(c.bytes); });
    EXPECT_EQ(error.kind(), ElfError::Kind::Link) << c.what;
    EXPECT_STREQ(error.what(), "link error: kernel object is not little-endian ELF32") << c.what;
  }
}

TEST(InspectHeader, RejectsForeignMachineBeforeParsingTheRest) {
  Bytes bytes(20, 0xEE);  // garbage after the identification bytes
  const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1};
  std::copy(std::begin(ident), std::end(ident), bytes.begin());
  // The machine number is stored low byte first, so 0x28 then 0 reads as 0x28. Exactly 20 bytes
  // are enough to reach this check, and the garbage in between is not looked at.
  bytes[18] = 0x28;
  bytes[19] = 0;
  EXPECT_STREQ(elf_error_of([&] { mox_elf::inspect_object(bytes); }).what(),
               "link error: ELF machine 0x28 is not Vastor");

  // Here the object is complete and only its machine differs; 62 is 0x3e in the message.
  Bytes x86 = ElfBuilder().machine(62).build();
  EXPECT_STREQ(elf_error_of([&] { mox_elf::inspect_object(x86); }).what(),
               "link error: ELF machine 0x3e is not Vastor");
}

TEST(InspectHeader, ReaderFailureIsAnObjectErrorWithCause) {
  Bytes bytes = minimal_object();
  // 40 bytes pass the identification and machine checks but are fewer than the 52 of an ELF32
  // header, so it is the reader that fails.
  bytes.resize(40);  // section header table cut off
  try {
    mox_elf::inspect_object(bytes);
    ADD_FAILURE() << "no error";
  } catch (const ElfError& error) {
    EXPECT_EQ(error.kind(), ElfError::Kind::Object);
    EXPECT_EQ(error.what(), "object error: " + error.detail());
    try {
      std::rethrow_if_nested(error);
      ADD_FAILURE() << "no cause";
    } catch (const std::exception& cause) {
      // The cause holds the same text without the "object error: " prefix.
      EXPECT_EQ(cause.what(), error.detail());
    }
  }
}

// File and section symbols, absolute and common symbols appear in neither list. A name defined
// twice is listed twice, and a weak reference counts as undefined.
TEST(InspectSummary, ClassifiesSymbolsAndSortsByBytes) {
  ElfBuilder object;
  const auto text = static_cast<std::uint16_t>(object.code(".text", Bytes(16, 0)));
  const auto data = static_cast<std::uint16_t>(object.data(".data", Bytes(8, 0)));
  object.symbol("kernel.c", SHN_ABS, 0, STT_FILE, STB_LOCAL);
  object.symbol("zeta", text, 0);
  object.symbol("dup", text, 4, STT_FUNC, STB_LOCAL);
  object.symbol("dup", text, 8, STT_FUNC, STB_GLOBAL);
  object.symbol("Table", data, 0, STT_OBJECT, STB_GLOBAL);
  object.symbol("$d", text, 0, STT_NOTYPE, STB_LOCAL);      // mapping label: neither list
  object.symbol("label", text, 12, STT_NOTYPE, STB_LOCAL);  // plain local label: defined
  object.symbol("$global", text, 12, STT_NOTYPE, STB_GLOBAL);
  object.symbol(".text", text, 0, STT_SECTION, STB_LOCAL);
  object.symbol("absolute", SHN_ABS, 0x1234, STT_OBJECT, STB_GLOBAL);
  object.symbol("common", SHN_COMMON, 4, STT_OBJECT, STB_GLOBAL);
  object.undefined("weak_ref", STB_WEAK);
  object.undefined("extern_b");
  object.undefined("extern_a");

  const auto summary = mox_elf::inspect_object(object.build());
  EXPECT_EQ(summary.architecture, "Vastor");
  // Byte order puts '$' before capitals and capitals before small letters. The '$' prefix hides
  // only the local untyped label, so "$global" stays.
  EXPECT_EQ(summary.defined_symbols,
            (std::vector<std::string>{"$global", "Table", "dup", "dup", "label", "zeta"}));
  EXPECT_EQ(summary.undefined_symbols,
            (std::vector<std::string>{"extern_a", "extern_b", "weak_ref"}));
  // Sections keep their order in the file, unlike the symbols, and the unnamed null section is
  // left out.
  EXPECT_EQ(summary.sections,
            (std::vector<std::string>{".text", ".data", ".symtab", ".strtab", ".shstrtab"}));
  EXPECT_TRUE(summary.relocation_types.empty());
}

TEST(InspectSummary, CollectsRelocationTypesOfRelAndRelaOnce) {
  ElfBuilder object;
  const auto text = object.code(".text", Bytes(32, 0));
  const auto data = object.data(".data", Bytes(8, 0));
  const auto target = object.symbol("f", static_cast<std::uint16_t>(text), 0);
  // Four relocations of type 4, at offsets 0, 4, 8 and 12, must give a single entry.
  for (std::uint32_t offset = 0; offset < 16; offset += 4) object.rela(text, offset, 4, target, 0);
  object.rel(data, 0, 17, target);
  object.rela(text, 20, 12, target, 0);  // unknown to the linker, still reported
  object.rel(text, 24, 4, target);

  const auto summary = mox_elf::inspect_object(object.build());
  // The types of all three relocation sections are merged, sorted by number and listed once,
  // although type 4 occurs in both .rela.text and .rel.text.
  EXPECT_EQ(summary.relocation_types, (std::vector<std::uint32_t>{4, 12, 17}));
  EXPECT_EQ(summary.sections,
            (std::vector<std::string>{".text", ".data", ".symtab", ".strtab", ".rela.text",
                                      ".rel.data", ".rel.text", ".shstrtab"}));
}

// The text is compared exactly: an empty list stays on one line as [], and no newline follows the
// last brace.
TEST(InspectSummary, JsonHasFiveKeysInOrderWithTwoSpaceIndent) {
  ElfBuilder object;
  const auto text = object.code(".text", Bytes(8, 0));
  const auto main = object.symbol("main", static_cast<std::uint16_t>(text), 0);
  object.rela(text, 0, 4, main, 0);
  const auto json = mox_elf::summary_json(mox_elf::inspect_object(object.build()));
  EXPECT_EQ(json,
            "{\n"
            "  \"architecture\": \"Vastor\",\n"
            "  \"sections\": [\n"
            "    \".text\",\n"
            "    \".symtab\",\n"
            "    \".strtab\",\n"
            "    \".rela.text\",\n"
            "    \".shstrtab\"\n"
            "  ],\n"
            "  \"defined_symbols\": [\n"
            "    \"main\"\n"
            "  ],\n"
            "  \"undefined_symbols\": [],\n"
            "  \"relocation_types\": [\n"
            "    4\n"
            "  ]\n"
            "}");
}

TEST(InspectSummary, JsonOfANameThatIsNotUtf8IsAJsonError) {
  mox_elf::ObjectSummary summary;
  // The summary is filled by hand, so the error can only come from writing the JSON. The bad byte
  // follows three letters, hence index 3 in the message.
  summary.defined_symbols = {"main", "bad\xff"};
  const ElfError error = elf_error_of([&] { (void)mox_elf::summary_json(summary); });
  EXPECT_EQ(error.kind(), ElfError::Kind::Json);
  EXPECT_NE(std::string(error.what()).find("invalid UTF-8 byte at index 3: 0xFF"),
            std::string::npos)
      << error.what();
}

}  // namespace
