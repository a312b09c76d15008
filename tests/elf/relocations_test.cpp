/*
 * Checks how relocation values are written into a section image and how bad ones are refused. A
 * table of cases drives one parameterized test: each case goes through failure_of, which applies a
 * single relocation and turns a thrown link error into text, and then either the whole image or
 * that text is compared. The image starts as 0xAA in each byte, so a patch that spills out of its
 * field shows up. The remaining tests call the byte writer and the alignment helpers directly, at
 * and past the edges of their ranges.
 */
#include <gtest/gtest.h>

#include <mox_elf/elf_error.hpp>
#include <mox_elf/relocations.hpp>

namespace {

using Bytes = std::vector<std::uint8_t>;
// Types 6 and 9 subtract this base and divide by 4, so a value written as kBase + 4 * n encodes n.
constexpr std::uint32_t kBase = 0x4C000;

// Patches image in place, so the caller can inspect the same buffer afterwards. A thrown ElfError
// must be of kind Link and comes back as its text; other exceptions pass through to the test
// framework.
std::string failure_of(Bytes& image, std::uint64_t offset, std::uint32_t type,
                       std::uint64_t value) {
  try {
    mox_elf::apply_relocation(image, offset, type, value, kBase);
  } catch (const mox_elf::ElfError& error) {
    EXPECT_EQ(error.kind(), mox_elf::ElfError::Kind::Link);
    return error.what();
  }
  return "";
}

// Each case patches an 8-byte image filled with 0xAA at offset 0 (or fails).
struct Case {
  const char* what;
  std::uint32_t type;
  // The value before scaling. Scaled types are written as factor * field, such as 8 * 0xFFFF for a
  // 16-bit field full of ones.
  std::uint64_t value;
  std::uint64_t offset;
  Bytes expected;       // whole image after patching; empty when it fails
  // Holds the text after the "link error: " prefix, which the test adds. For a quotient that is
  // too large the number shown is the quotient, so type 7 with 1 << 20 reports 0x40000; a
  // misaligned type 7 value is shown as it came in.
  std::string failure;  // empty when it succeeds
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Failures then print the case's description instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

class RelocationTypes : public testing::TestWithParam<Case> {};

TEST_P(RelocationTypes, PatchesOrRejects) {
  const Case& c = GetParam();
  // With 8 bytes, offset 4 is the last place for a 4-byte word; type 17 at offset 5 would end at 9
  // and is refused.
  Bytes image(8, 0xAA);
  const std::string failure = failure_of(image, c.offset, c.type, c.value);
  if (c.failure.empty()) {
    EXPECT_EQ(failure, "");
    EXPECT_EQ(image, c.expected);
  } else {
    EXPECT_EQ(failure, "link error: " + c.failure);
  }
}

const Bytes kUntouched(8, 0xAA);

// Patches are little-endian and keep the bits outside the field. Type 7 stores 18 bits: 4 *
// 0x3FFFF gives 0x3FFFF, which fills two bytes and the low two bits of the third, turning 0xAA
// into 0xAB. Type 17 has 21 bits, so five bits of the third byte change and it becomes 0xBF. Type
// 9 splits its 16 bits: the word ends as 0xAAAFAFFF, with bits 0 to 11 and 16 to 19 set and bits
// 12 to 15 left alone.
INSTANTIATE_TEST_SUITE_P(
    AllTypes, RelocationTypes,
    testing::Values(
        Case{"type 0 is a no-op even past the end", 0, 0xFFFFFFFFFFFF, 100, kUntouched, ""},
        Case{"type 1 byte", 1, 0x7F, 3, {0xAA, 0xAA, 0xAA, 0x7F, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
        Case{"type 1 range", 1, 0x100, 0, {}, "unrepresentable relocation type 1 value 0x100"},
        Case{"type 1 at image end", 1, 5, 8, {}, "unrepresentable relocation type 1 value 0x5"},
        Case{"type 2 u16", 2, 0xBEEF, 1, {0xAA, 0xEF, 0xBE, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
        Case{"type 2 range", 2, 0x10000, 0, {}, "unrepresentable relocation type 2 value 0x10000"},
        Case{"type 2 at last byte", 2, 1, 7, {}, "relocation outside section"},
        Case{"type 3 keeps top 12 bits",
             3,
             0xFFFFF,
             0,
             {0xFF, 0xFF, 0xAF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA},
             ""},
        Case{"type 3 range", 3, 1 << 20, 0, {}, "unrepresentable relocation type 3 value 0x100000"},
        Case{"type 4 u32", 4, 0x12345678, 4, {0xAA, 0xAA, 0xAA, 0xAA, 0x78, 0x56, 0x34, 0x12}, ""},
        Case{"type 4 range",
             4,
             0x100000000,
             0,
             {},
             "unrepresentable relocation type 4 value 0x100000000"},
        Case{"type 5 u64", 5, 0x100000000, 0, {0, 0, 0, 0, 1, 0, 0, 0}, ""},
        Case{"type 5 outside", 5, 1, 1, {}, "relocation outside section"},
        Case{"type 6 base relative",
             6,
             kBase + 8,
             0,
             {0x02, 0x00, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA},
             ""},
        Case{"type 6 below base",
             6,
             kBase - 4,
             0,
             {},
             "unrepresentable relocation type 6 value 0x4bffc"},
        Case{"type 6 misaligned difference",
             6,
             kBase + 6,
             0,
             {},
             "unrepresentable relocation type 6 value 0x6"},
        Case{"type 6 quotient range",
             6,
             kBase + 4 * 0x10000,
             0,
             {},
             "unrepresentable relocation type 6 value 0x10000"},
        Case{"type 7 scaled 18 bits",
             7,
             4 * 0x3FFFF,
             0,
             {0xFF, 0xFF, 0xAB, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA},
             ""},
        Case{"type 7 misaligned", 7, 6, 0, {}, "unrepresentable relocation type 7 value 0x6"},
        Case{"type 7 shows scaled value",
             7,
             1 << 20,
             0,
             {},
             "unrepresentable relocation type 7 value 0x40000"},
        Case{"type 8 scaled 19 bits",
             8,
             4 * 0x7FFFF,
             0,
             {0xFF, 0xFF, 0xAF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA},
             ""},
        Case{"type 8 range",
             8,
             4 * 0x80000,
             0,
             {},
             "unrepresentable relocation type 8 value 0x80000"},
        Case{"type 9 split field",
             9,
             kBase + 4 * 0xFFFF,
             0,
             {0xFF, 0xAF, 0xAF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA},
             ""},
        Case{"type 9 misaligned input",
             9,
             kBase + 2,
             0,
             {},
             "unrepresentable relocation type 9 value 0x4c002"},
        Case{"type 9 below base", 9, 4, 0, {}, "unrepresentable relocation type 9 value 0x4"},
        Case{"type 9 q range",
             9,
             kBase + 4 * 0x10000,
             0,
             {},
             "unrepresentable relocation type 9 value 0x10000"},
        Case{"type 10 unknown", 10, 0, 0, {}, "unknown Vastor relocation 10"},
        Case{"type 12 unknown", 12, 8, 0, {}, "unknown Vastor relocation 12"},
        Case{"type 13 unknown", 13, 8, 0, {}, "unknown Vastor relocation 13"},
        Case{"type 14 by 8",
             14,
             8 * 0xFFFF,
             0,
             {0xFF, 0xFF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA},
             ""},
        Case{"type 14 misaligned", 14, 12, 0, {}, "unrepresentable relocation type 14 value 0xc"},
        Case{"type 14 range",
             14,
             8 * 0x10000,
             0,
             {},
             "unrepresentable relocation type 14 value 0x10000"},
        Case{"type 15 by 16", 15, 16 * 3, 6, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0x03, 0x00}, ""},
        Case{"type 15 misaligned", 15, 24, 0, {}, "unrepresentable relocation type 15 value 0x18"},
        Case{"type 16 by 32",
             16,
             32 * 0x102,
             0,
             {0x02, 0x01, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA},
             ""},
        Case{"type 16 range",
             16,
             32 * 0x10000,
             0,
             {},
             "unrepresentable relocation type 16 value 0x10000"},
        Case{"type 17 21 bits",
             17,
             0x1FFFFF,
             4,
             {0xAA, 0xAA, 0xAA, 0xAA, 0xFF, 0xFF, 0xBF, 0xAA},
             ""},
        Case{"type 17 range",
             17,
             1 << 21,
             0,
             {},
             "unrepresentable relocation type 17 value 0x200000"},
        Case{"type 17 word outside", 17, 1, 5, {}, "relocation outside section"},
        Case{"type 18 unknown", 18, 0, 0, {}, "unknown Vastor relocation 18"},
        Case{"type 255 unknown", 255, 0, 0, {}, "unknown Vastor relocation 255"}),
    [](const testing::TestParamInfo<Case>& info) {
      // GoogleTest accepts only letters, digits and underscores in these names and needs them
      // unique, so two descriptions must not differ in punctuation alone. "type 1 byte" becomes
      // type_1_byte.
      std::string name = info.param.what;
      for (char& c : name) {
        // std::isalnum is undefined for a negative char, hence the cast.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST(RelocationBounds, WritesStayInsideTheImage) {
  Bytes image{1, 2, 3, 4, 5};
  const Bytes two{9, 9};
  EXPECT_THROW(mox_elf::write(image, 4, two), mox_elf::ElfError);
  // Offset plus length wraps to 1 here, so a bounds check that merely compares the sum with the
  // image size would let this write through.
  EXPECT_THROW(mox_elf::write(image, UINT64_MAX, two), mox_elf::ElfError);
  EXPECT_EQ(image, (Bytes{1, 2, 3, 4, 5}));
  // The last position that fits: 3 + 2 equals the image size of 5.
  mox_elf::write(image, 3, two);
  EXPECT_EQ(image, (Bytes{1, 2, 3, 9, 9}));
}

TEST(Alignment, RoundsUpAndRejectsBadInput) {
  EXPECT_EQ(mox_elf::align(5, 4), 8u);
  EXPECT_EQ(mox_elf::align(8, 8), 8u);
  EXPECT_EQ(mox_elf::align(0, 1), 0u);
  // Gives the error text, or an empty string when nothing was thrown, so a missing error fails the
  // comparison too.
  const auto message = [](auto&& f) {
    try {
      f();
    } catch (const mox_elf::ElfError& error) {
      return std::string(error.what());
    }
    return std::string();
  };
  EXPECT_EQ(message([] { mox_elf::align(5, 6); }),
            "link error: non-power-of-two section alignment");
  EXPECT_EQ(message([] { mox_elf::align(5, 0); }),
            "link error: non-power-of-two section alignment");
  // The next multiple of 4 would be 2^64, which does not fit in 64 bits.
  EXPECT_EQ(message([] { mox_elf::align(UINT64_MAX - 2, 4); }), "link error: alignment overflow");
  EXPECT_EQ(mox_elf::align_address(0x4C002, 8), 0x4C008u);
  // Rounding up gives 0x100000000, one past the largest 32-bit address.
  EXPECT_EQ(message([] { mox_elf::align_address(0xFFFFFFF1u, 16); }),
            "link error: aligned address overflow");
}

}  // namespace
