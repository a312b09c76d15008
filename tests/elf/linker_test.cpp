/*
 * Checks the linker from object bytes to finished image. Each test assembles objects with
 * ElfBuilder, links them through the small helpers below, and compares bytes, segments and symbol
 * addresses, or the error text. Sections are kept when they can be reached from the entry or a
 * retained symbol through relocations, then placed in the allowed address regions, and then their
 * relocations are applied. Many tests therefore add a relocation of type 0, which makes a section
 * reachable without changing any bytes.
 */
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mox_elf/elf_error.hpp>
#include <mox_elf/linker.hpp>
#include <mox_elf/object_summary.hpp>

#include "elf_builder.hpp"

namespace {

using mox_elf::LinkedImage;
using mox_elf::LinkedSegment;
using mox_elf::LinkOptions;
using mox_test::Bytes;
using mox_test::ElfBuilder;

// Both the image base and the start of the default region, so in most tests an image offset is
// simply the address minus kBase.
constexpr std::uint32_t kBase = 0x4C000;

// A region is a start and an end address, the end not included: (100, 120) holds 20 bytes.
LinkOptions options(std::vector<std::pair<std::uint32_t, std::uint32_t>> regions = {{kBase,
                                                                                     0x80000}},
                    std::string entry = "main") {
  LinkOptions result;
  result.image_base = kBase;
  result.regions = std::move(regions);
  result.entry_symbol = std::move(entry);
  return result;
}

LinkedImage link(const std::vector<Bytes>& objects, const LinkOptions& link_options) {
  // The views refer to the callers' buffers without copying, so the objects must outlive the link
  // call.
  std::vector<std::span<const std::uint8_t>> views(objects.begin(), objects.end());
  return mox_elf::link(views, link_options);
}

std::string link_failure(const std::vector<Bytes>& objects, const LinkOptions& link_options) {
  try {
    link(objects, link_options);
  } catch (const mox_elf::ElfError& error) {
    return error.what();
  }
  // Returned when no error occurs, so an unexpected success shows up as a plain text mismatch.
  return "linked";
}

// The builder hands out section numbers as size_t, while a symbol's section field is 16 bits wide.
std::uint16_t index(std::size_t section) { return static_cast<std::uint16_t>(section); }

Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

// The basic case: a segment lists the address, the offset in the image bytes and the size.
TEST(LinkPlacement, SingleCodeSectionAtRegionStart) {
  ElfBuilder object;
  const auto text = object.code(".text", filled(0x10, 0x11), 4);
  object.symbol("main", index(text), 0);
  const LinkedImage image = link({object.build()}, options());
  EXPECT_EQ(image.base, kBase);
  EXPECT_EQ(image.entry, kBase);
  EXPECT_EQ(image.bytes, filled(0x10, 0x11));
  EXPECT_EQ(image.segments, (std::vector<LinkedSegment>{{kBase, 0, 0x10}}));
  EXPECT_EQ(image.symbols.at("main"), kBase);
}

TEST(LinkPlacement, AlignmentPaddingInsideARegionIsStored) {
  ElfBuilder object;
  const auto first = object.code(".text.a", filled(6, 0xA1), 4);
  const auto second = object.code(".text.b", filled(8, 0xB2), 4);
  object.symbol("main", index(first), 0);
  object.symbol("next", index(second), 0);
  const auto call = object.symbol("next_ref", index(second), 0, STT_NOTYPE, STB_LOCAL);
  // Arguments are the section, the offset in it, the type, the symbol and the addend. The expected
  // bytes below show that type 0 leaves the first section as it was.
  object.rela(first, 0, 0, call, 0);  // makes the second section reachable
  const LinkedImage image = link({object.build()}, options());
  Bytes expected(16, 0);  // two zero bytes pad the first section to alignment 4
  std::fill(expected.begin(), expected.begin() + 6, 0xA1);
  std::fill(expected.begin() + 8, expected.end(), 0xB2);
  EXPECT_EQ(image.bytes, expected);
  EXPECT_EQ(image.symbols.at("next"), kBase + 8);
  EXPECT_EQ(image.segments, (std::vector<LinkedSegment>{{kBase, 0, 16}}));
}

TEST(LinkPlacement, LeadingPaddingWhenRegionStartIsMisaligned) {
  ElfBuilder object;
  object.symbol("main", index(object.code(".text", filled(4, 0x5A), 8)), 0);
  // The start 0x50002 rounds up to 0x50008 for alignment 8. The six skipped bytes are stored as
  // zeros in the image, but the segment begins after them, at offset 6.
  const LinkedImage image = link({object.build()}, options({{0x50002, 0x60000}}));
  EXPECT_EQ(image.bytes, (Bytes{0, 0, 0, 0, 0, 0, 0x5A, 0x5A, 0x5A, 0x5A}));
  EXPECT_EQ(image.entry, 0x50008u);
  EXPECT_EQ(image.segments, (std::vector<LinkedSegment>{{0x50008, 6, 4}}));
}

TEST(LinkPlacement, SectionMovesToTheNextRegionWithoutStoringTheGap) {
  ElfBuilder object;
  const auto small = object.code(".text", filled(12, 1), 4);
  // After 12 bytes the next free address is 0x5000c, which rounds up to 0x50010, the end of the
  // first region. Nothing fits there, so the section moves on to 0x60004, rounded up to 0x60008.
  const auto large = object.code(".text.big", filled(8, 2), 8);
  object.symbol("main", index(small), 0);
  object.symbol("big", index(large), 0);
  object.rel(small, 0, 0, object.symbol("big_local", index(large), 0, STT_NOTYPE, STB_LOCAL));
  // Given out of order: placement sorts the regions.
  const LinkedImage image =
      link({object.build()}, options({{0x60004, 0x60100}, {0x50000, 0x50010}}));
  EXPECT_EQ(image.symbols.at("big"), 0x60008u);
  // 12 + 8 bytes: neither the space between the regions nor the four bytes skipped at the start of
  // the second one is stored. Image offsets and addresses therefore no longer differ by a
  // constant, and the segments are needed to map one to the other.
  EXPECT_EQ(image.bytes.size(), 20u);
  EXPECT_EQ(image.segments, (std::vector<LinkedSegment>{{0x50000, 0, 12}, {0x60008, 12, 8}}));
}

TEST(LinkPlacement, NoRegionsMeansUpwardFromTheImageBase) {
  ElfBuilder object;
  object.symbol("main", index(object.code(".text", filled(4, 7))), 0);
  // With an empty region list the base alone decides the address, so it is moved away from kBase
  // to show that.
  LinkOptions link_options = options({});
  link_options.image_base = 0x100000;
  const LinkedImage image = link({object.build()}, link_options);
  EXPECT_EQ(image.entry, 0x100000u);
  EXPECT_EQ(image.base, 0x100000u);
}

TEST(LinkPlacement, CannotFitNamesSectionRegionsAndTotals) {
  ElfBuilder object;
  object.symbol("main", index(object.code(".text", filled(40, 7), 16)), 0);
  // Aligned to 16, the section would start at 112 or 208, and 40 bytes fit in neither region. The
  // total of 30 is 20 + 10, the plain region sizes before alignment.
  EXPECT_EQ(link_failure({object.build()}, options({{100, 120}, {200, 210}})),
            "link error: retained section .text (40 bytes, alignment 16) cannot fit executable "
            "regions [(100, 120), (200, 210)] (30 bytes total, 0 image bytes already placed)");
}

TEST(LinkPlacement, InvalidRegionAndBadAlignment) {
  ElfBuilder object;
  object.symbol("main", index(object.code(".text", filled(4, 7), 6)), 0);
  const Bytes bytes = object.build();
  // A region whose start equals its end is invalid. The same object also has alignment 6, so this
  // result shows that the regions are checked before the sections.
  EXPECT_EQ(link_failure({bytes}, options({{0x100, 0x100}})),
            "link error: invalid executable region");
  EXPECT_EQ(link_failure({bytes}, options()), "link error: non-power-of-two section alignment");
}

TEST(LinkPlacement, UninitializedDataTakesAddressesAndZeroBytes) {
  ElfBuilder object;
  const auto text = object.code(".text", filled(4, 9));
  const auto bss = object.bss(".bss", 8, 4);
  const auto data = object.data(".data", filled(4, 3));
  object.symbol("main", index(text), 0);
  object.rel(text, 0, 0, object.symbol("zeros", index(bss), 0, STT_OBJECT));
  object.rel(text, 0, 0, object.symbol("table", index(data), 0, STT_OBJECT));
  const LinkedImage image = link({object.build()}, options());
  // The .bss section holds no bytes in the object but gets eight stored zeros in the image, which
  // puts .data at offset 4 + 8 = 12.
  EXPECT_EQ(image.bytes, (Bytes{9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 3, 3, 3, 3}));
  EXPECT_EQ(image.symbols.at("table"), kBase + 12);
}

TEST(LinkPlacement, CompressedSectionIsDecompressed) {
  ElfBuilder object;
  Bytes code;
  for (int i = 0; i < 64; ++i) code.push_back(static_cast<std::uint8_t>(i));
  // The image must hold the 64 original bytes, not the compressed form kept in the object.
  object.symbol("main", index(object.compressed_code(".text", code, 4)), 0);
  EXPECT_EQ(link({object.build()}, options()).bytes, code);
}

// Objects are read where they lie, as from a read-only file mapping: the bytes are
// never written, not even to decompress a section, and stay as they were.
TEST(LinkPlacement, ReadOnlyObjectsAreReadInPlaceAndNeverWritten) {
  ElfBuilder compressed, plain;
  Bytes code;
  for (int i = 0; i < 64; ++i) code.push_back(static_cast<std::uint8_t>(i));
  compressed.symbol("main", index(compressed.compressed_code(".text", code, 4)), 0);
  plain.symbol("main", index(plain.code(".text", code, 4)), 0);
  for (ElfBuilder* object : {&compressed, &plain}) {
    object->symbol("table", index(object->data(".data", filled(4, 7))), 0, STT_OBJECT);
    // Kept beside the mapping as the reference for the comparison at the end of the loop.
    const Bytes built = object->build();
    void* mapped =
        ::mmap(nullptr, built.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    std::memcpy(mapped, built.data(), built.size());
    // The object has to be copied in before the protection changes; from here on the pages can
    // only be read.
    ASSERT_EQ(::mprotect(mapped, built.size(), PROT_READ), 0);
    const std::span<const std::uint8_t> view(static_cast<const std::uint8_t*>(mapped),
                                             built.size());
    // A write to the mapping would end the test program here.
    const std::vector<std::span<const std::uint8_t>> views{view};
    const LinkedImage image = mox_elf::link(views, options());
    // Only the code is compared. Nothing refers to "table", so its section is not reached from the
    // entry.
    EXPECT_TRUE(std::equal(code.begin(), code.end(), image.bytes.begin()));
    // Two symbols, "main" and "table", are found in the same read-only view, so inspecting is
    // covered as well as linking.
    EXPECT_EQ(mox_elf::inspect_object(view).defined_symbols.size(), 2u);
    EXPECT_TRUE(std::equal(view.begin(), view.end(), built.begin(), built.end()));
    ::munmap(mapped, built.size());
  }
}

TEST(LinkReachability, UnreachedAndUnlinkableSectionsAreLeftOut) {
  ElfBuilder object;
  const auto text = object.code(".text", filled(4, 1));
  const auto unused = object.code(".text.unused", filled(4, 2));
  // The flags are 0, so the section is not marked as taking memory at run time.
  const auto notes = object.section(".comment", SHT_PROGBITS, 0, filled(4, 3));
  object.symbol("main", index(text), 0);
  object.symbol("unused", index(unused), 0);
  object.symbol("comment", index(notes), 0, STT_OBJECT);
  LinkOptions link_options = options();
  link_options.retained_symbols = {"comment"};  // reachable, but never placed
  const LinkedImage image = link({object.build()}, link_options);
  EXPECT_EQ(image.bytes, filled(4, 1));
  EXPECT_FALSE(image.symbols.contains("unused"));
  // Retaining a symbol whose section is never placed is not an error; the symbol is just absent
  // from the result.
  EXPECT_FALSE(image.symbols.contains("comment"));
}

TEST(LinkReachability, RetainedSymbolsAndCrossObjectReferences) {
  ElfBuilder first, second;
  const auto text = first.code(".text", filled(8, 1));
  first.symbol("main", index(text), 0);
  // The reference is by name to the other object, and it is what pulls that object's .text into
  // the image.
  first.rela(text, 0, 4, first.undefined("helper"), 0);
  const auto helper = second.code(".text", filled(4, 2));
  second.symbol("helper", index(helper), 0);
  const auto kept = second.data(".data.kept", filled(4, 3));
  second.symbol("kept", index(kept), 0, STT_OBJECT);
  LinkOptions link_options = options();
  // No relocation refers to "kept", so without this entry its section would be left out.
  link_options.retained_symbols = {"kept"};
  const LinkedImage image = link({first.build(), second.build()}, link_options);
  // The first object's 8 bytes come first, then helper's 4, then the kept data at 12.
  EXPECT_EQ(image.symbols.at("helper"), kBase + 8);
  EXPECT_EQ(image.symbols.at("kept"), kBase + 12);
  // The address is 0x4C000 + 8 = 0x4C008, stored low byte first as 08 C0 04.
  EXPECT_EQ(image.bytes[0], 0x08);  // type 4 wrote helper's address
  EXPECT_EQ(image.bytes[1], 0xC0);
  EXPECT_EQ(image.bytes[2], 0x04);
}

TEST(LinkReachability, RootsMustBeGlobalDefinitions) {
  ElfBuilder object;
  // A local "main" does not count as a root, even with only one object in the link.
  object.symbol("main", index(object.code(".text", filled(4, 1))), 0, STT_FUNC, STB_LOCAL);
  EXPECT_EQ(link_failure({object.build()}, options()), "link error: missing retained symbol main");

  ElfBuilder first, second;
  first.symbol("main", index(first.code(".text", filled(4, 1))), 0);
  second.symbol("main", index(second.code(".text", filled(4, 1))), 0);
  EXPECT_EQ(link_failure({first.build(), second.build()}, options()),
            "link error: duplicate symbol main");
}

// ELF lets two objects each have a local of the same name, but this linker keeps one table of
// names for all of them and refuses the second. Retaining "entry2" makes the second object's
// section reachable too.
TEST(LinkSymbols, LocalsShareTheNameSpace) {
  ElfBuilder first, second;
  const auto a = first.code(".text", filled(4, 1));
  first.symbol("main", index(a), 0);
  first.symbol("helper", index(a), 0, STT_FUNC, STB_LOCAL);
  const auto b = second.code(".text", filled(4, 2));
  second.symbol("entry2", index(b), 0);
  second.symbol("helper", index(b), 0, STT_FUNC, STB_LOCAL);
  LinkOptions link_options = options();
  link_options.retained_symbols = {"entry2"};
  EXPECT_EQ(link_failure({first.build(), second.build()}, link_options),
            "link error: duplicate symbol helper");
}

TEST(LinkSymbols, ExternalsReplaceAndSatisfyButCannotBeTheEntry) {
  ElfBuilder object;
  const auto text = object.code(".text", filled(8, 0));
  object.symbol("main", index(text), 0);
  object.symbol("shadowed", index(text), 4);
  object.rela(text, 0, 4, object.undefined("host_buffer"), 4);
  object.symbol("limit", SHN_ABS, 0x1234, STT_NOTYPE, STB_GLOBAL);
  object.symbol("local_abs", SHN_ABS, 0x99, STT_NOTYPE, STB_LOCAL);
  LinkOptions link_options = options();
  // One external supplies a symbol the object leaves undefined; the other overrides a definition
  // the object has, so "shadowed" becomes 7 instead of kBase + 4.
  link_options.externals = {{"host_buffer", 0x90000}, {"shadowed", 7}};
  const LinkedImage image = link({object.build()}, link_options);
  // The global absolute symbol is reported with its own value, while the local one is left out.
  EXPECT_EQ(image.symbols,
            (std::map<std::string, std::uint32_t, std::less<>>{
                {"host_buffer", 0x90000}, {"limit", 0x1234}, {"main", kBase}, {"shadowed", 7}}));
  // 0x90000 plus the addend 4 is 0x90004, stored low byte first.
  EXPECT_EQ(image.bytes, (Bytes{0x04, 0x00, 0x09, 0x00, 0, 0, 0, 0}));

  // An external has an address but no section in the objects, so it cannot serve as a root.
  link_options.entry_symbol = "host_buffer";
  EXPECT_EQ(link_failure({object.build()}, link_options),
            "link error: missing retained symbol host_buffer");
}

TEST(LinkSymbols, EntryInAnUnplacedSectionIsMissing) {
  ElfBuilder object;
  // An empty section is never placed. The global definition exists, so the root check passes and
  // the failure comes later, when the entry's address is looked up; hence the different message.
  object.symbol("main", index(object.code(".text", {})), 0);
  EXPECT_EQ(link_failure({object.build()}, options()), "link error: missing entry symbol main");
}

TEST(LinkRelocations, TargetsOfEveryKind) {
  ElfBuilder object;
  const auto text = object.code(".text", filled(16, 0));
  const auto data = object.data(".data", filled(4, 0));
  object.symbol("main", index(text), 0);
  // A section symbol has no name and stands for the start of its section, here kBase + 16, right
  // after the code.
  const auto section_symbol = object.symbol("", index(data), 0, STT_SECTION, STB_LOCAL);
  const auto absolute = object.symbol("ABS", SHN_ABS, 0x4C100, STT_NOTYPE, STB_GLOBAL);
  object.rel(text, 0, 4, section_symbol);  // REL: addend 0, content not read
  object.rela(text, 4, 4, section_symbol, 2);
  // Type 6 stores a distance from the image base in words, unlike type 4, which stores the address
  // itself.
  object.rela(text, 8, 6, absolute, 4);  // (0x4C104 - base) / 4 = 0x41
  const LinkedImage image = link({object.build()}, options());
  const std::uint32_t data_address = kBase + 16;
  EXPECT_EQ(mox_elf::LinkedSegment({kBase, 0, 20}), image.segments.at(0));
  // The address 0x4C010 fits in three bytes, so joining the low three is enough to compare it. The
  // bytes are promoted to int, hence the cast on the other side.
  EXPECT_EQ(image.bytes[0] | image.bytes[1] << 8 | image.bytes[2] << 16, int(data_address));
  EXPECT_EQ(image.bytes[4] | image.bytes[5] << 8 | image.bytes[6] << 16, int(data_address + 2));
  EXPECT_EQ(image.bytes[8], 0x41);
  EXPECT_EQ(image.bytes[9], 0x00);
}

// Each case adds one bad relocation to an otherwise valid object with 8 bytes of code, and must
// give its own message.
TEST(LinkRelocations, Failures) {
  struct Case {
    const char* what;
    std::function<void(ElfBuilder&, std::size_t text)> add;
    std::string failure;
  };
  const Case cases[] = {
      {"undefined",
       [](ElfBuilder& o, std::size_t t) { o.rela(t, 0, 4, o.undefined("nowhere"), 0); },
       "undefined symbol nowhere"},
      {"null symbol", [](ElfBuilder& o, std::size_t t) { o.rela(t, 0, 4, 0, 0); },
       "unsupported relocation target Absolute"},
      {"negative",
       [](ElfBuilder& o, std::size_t t) {
         // The value is 0 plus the addend -1, which is below zero.
         o.rela(t, 0, 4, o.symbol("zero", SHN_ABS, 0, STT_NOTYPE, STB_GLOBAL), -1);
       },
       "negative relocation value"},
      {"common has no section",
       [](ElfBuilder& o, std::size_t t) {
         o.rela(t, 0, 4, o.symbol("c", SHN_COMMON, 4, STT_OBJECT, STB_GLOBAL), 0);
       },
       "relocation symbol has no section"},
      {"discarded: thread-local",
       [](ElfBuilder& o, std::size_t t) {
         // The section is allocated and not empty; its thread-local flag alone keeps it from being
         // placed.
         const auto tls =
             o.section(".tdata", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE | SHF_TLS, {1, 2});
         o.rela(t, 0, 4, o.symbol("tls", index(tls), 0, STT_OBJECT, STB_LOCAL), 0);
       },
       "symbol refers to discarded section"},
      {"discarded: empty",
       [](ElfBuilder& o, std::size_t t) {
         // With no bytes the section gets no address, so a relocation to it has no value to use.
         const auto empty = o.data(".data.empty", {});
         o.rela(t, 0, 4, o.symbol("e", index(empty), 0, STT_OBJECT, STB_LOCAL), 0);
       },
       "symbol refers to discarded section"},
      {"unknown type",
       [](ElfBuilder& o, std::size_t t) {
         o.rela(t, 0, 10, o.symbol("here", index(t), 0, STT_NOTYPE, STB_LOCAL), 0);
       },
       "unknown Vastor relocation 10"},
      {"outside the image",
       [](ElfBuilder& o, std::size_t t) {
         // Four bytes written at offset 6 would end at 10, past the 8 bytes of the section.
         o.rela(t, 6, 4, o.symbol("here", index(t), 0, STT_NOTYPE, STB_LOCAL), 0);
       },
       "relocation outside section"},
      {"unrepresentable",
       [](ElfBuilder& o, std::size_t t) {
         // The target is the start of the code, kBase, which type 2 cannot hold. The message gives
         // the value in hexadecimal.
         o.rela(t, 0, 2, o.symbol("here", index(t), 0, STT_NOTYPE, STB_LOCAL), 0);
       },
       "unrepresentable relocation type 2 value 0x4c000"},
  };
  for (const Case& c : cases) {
    ElfBuilder object;
    const auto text = object.code(".text", filled(8, 0));
    object.symbol("main", index(text), 0);
    c.add(object, text);
    EXPECT_EQ(link_failure({object.build()}, options()), "link error: " + c.failure) << c.what;
  }
}

TEST(LinkObjects, MalformedObjectIsAnObjectError) {
  ElfBuilder object;
  object.symbol("main", index(object.code(".text", filled(4, 0))), 0);
  Bytes bytes = object.build();
  bytes.resize(bytes.size() - 8);  // last section header cut short
  EXPECT_EQ(link_failure({bytes}, options()),
            "object error: section header table lies outside the file");
  // Only the prefix is compared. Input this short is an object error here, whereas inspect_object
  // reports short input as a link error.
  EXPECT_TRUE(link_failure({Bytes{1, 2, 3}}, options()).starts_with("object error: "));
}

}  // namespace
