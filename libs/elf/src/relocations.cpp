/*
 * Encodes relocation values into the image and provides the alignment arithmetic used by
 * placement. apply_relocation() picks the encoding by type number, checks that the value can be
 * represented, and then either overwrites whole bytes or merges a field into the existing word.
 * Writes end in write(), which does the bounds check, so a value or offset that fails throws with
 * the image unchanged by that call. All multi-byte fields are little-endian.
 */
#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>
#include <mox_base/little_endian.hpp>
#include <mox_elf/elf_error.hpp>
#include <mox_elf/relocations.hpp>

namespace mox_elf {
namespace {

// The value reported is the one that failed its check, so for scaled types it may be the quotient
// rather than the original value.
[[noreturn]] void unrepresentable(std::uint32_t relocation, std::uint64_t value) {
  throw ElfError::link(
      fmt::format("unrepresentable relocation type {} value 0x{:x}", relocation, value));
}

// Compares size with the space left after offset, because offset + size could wrap. With length 8,
// offset 6 and size 2 fit, but size 3 doesn't.
bool inside(std::size_t length, std::uint64_t offset, std::uint64_t size) {
  return offset <= length && size <= length - offset;
}

template <std::size_t N>
void write_le(std::span<std::uint8_t> image, std::uint64_t offset, std::uint64_t value) {
  write(image, offset, mox_base::le_bytes<N>(value));
}

// The word at `offset`, which must lie inside the image.
std::uint32_t word_at(std::span<const std::uint8_t> image, std::uint64_t offset) {
  const std::optional<std::uint32_t> word = mox_base::read_le32(image, offset);
  if (!word) throw ElfError::link("relocation outside section");
  return *word;
}

// Replaces the low `bits` bits of the word at `offset` with `field`.
void write_bits(std::span<std::uint8_t> image, std::uint64_t offset, unsigned bits,
                std::uint64_t field) {
  // For 20 bits the mask is 0xFFFFF. The count must stay below 32 for the shift to be valid;
  // callers pass 18 to 21.
  const std::uint32_t mask = (std::uint32_t{1} << bits) - 1;
  const std::uint32_t word = word_at(image, offset);
  // The field isn't masked, so callers must have checked its range or it would spill into the
  // preserved upper bits.
  write_le<4>(image, offset, (word & ~mask) | static_cast<std::uint32_t>(field));
}

// Scaled u16 fields (types 14 to 16): alignment first, then range of the quotient.
void write_scaled_u16(std::span<std::uint8_t> image, std::uint64_t offset, std::uint32_t relocation,
                      std::uint64_t value, std::uint64_t scale) {
  // With scale 8, value 0x100 is stored as 0x20, 0x104 is rejected because the division would lose
  // bits, and the largest accepted value is 0x7FFF8.
  if (value % scale != 0) unrepresentable(relocation, value);
  const std::uint64_t scaled = value / scale;
  if (scaled > 0xFFFF) unrepresentable(relocation, scaled);
  write_le<2>(image, offset, scaled);
}

// Word-scaled bit fields (types 7 and 8).
void write_scaled_bits(std::span<std::uint8_t> image, std::uint64_t offset,
                       std::uint32_t relocation, std::uint64_t value, unsigned bits) {
  if (value % 4 != 0) unrepresentable(relocation, value);
  const std::uint64_t scaled = value / 4;
  // For 18 bits the largest accepted value is 0xFFFFC, which is stored as 0x3FFFF.
  if (scaled >= (std::uint64_t{1} << bits)) unrepresentable(relocation, scaled);
  write_bits(image, offset, bits, scaled);
}

}  // namespace

void write(std::span<std::uint8_t> image, std::uint64_t offset,
           std::span<const std::uint8_t> bytes) {
  if (!inside(image.size(), offset, bytes.size())) {
    throw ElfError::link("relocation outside section");
  }
  if (!bytes.empty()) std::memcpy(image.data() + offset, bytes.data(), bytes.size());
}

// The value arrives fully computed. Only types 6 and 9 use image_base, storing a distance from it
// in 4-byte words; the other types ignore it.
void apply_relocation(std::span<std::uint8_t> image, std::uint64_t offset, std::uint32_t relocation,
                      std::uint64_t value, std::uint32_t image_base) {
  switch (relocation) {
    case 0:
      return;
    case 1:
      // An offset past the end is reported here as unrepresentable, before write() could raise its
      // own bounds error.
      if (value > 0xFF || offset >= image.size()) unrepresentable(relocation, value);
      write_le<1>(image, offset, value);
      return;
    case 2:
      if (value > 0xFFFF) unrepresentable(relocation, value);
      write_le<2>(image, offset, value);
      return;
    case 3:
      if (value >= (std::uint64_t{1} << 20)) unrepresentable(relocation, value);
      write_bits(image, offset, 20, value);
      return;
    case 4:
      if (value > 0xFFFFFFFF) unrepresentable(relocation, value);
      write_le<4>(image, offset, value);
      return;
    case 5:
      write_le<8>(image, offset, value);
      return;
    case 6: {
      // Tested first because the unsigned subtraction would wrap for an address below the base.
      // With base 0x1000, value 0x1010 is 16 bytes on and is stored as 4.
      if (value < image_base) unrepresentable(relocation, value);
      const std::uint64_t difference = value - image_base;
      if (difference % 4 != 0) unrepresentable(relocation, difference);
      const std::uint64_t quotient = difference / 4;
      if (quotient > 0xFFFF) unrepresentable(relocation, quotient);
      write_le<2>(image, offset, quotient);
      return;
    }
    case 7:
      write_scaled_bits(image, offset, relocation, value, 18);
      return;
    case 8:
      write_scaled_bits(image, offset, relocation, value, 19);
      return;
    case 9: {
      if (value % 4 != 0) unrepresentable(relocation, value);
      if (value < image_base) unrepresentable(relocation, value);
      const std::uint64_t q = (value - image_base) >> 2;
      if (q > 0xFFFF) unrepresentable(relocation, q);
      const std::uint32_t word = word_at(image, offset);
      // The 16-bit quotient is split: its top four bits go to bits 16 to 19 and its low twelve to
      // bits 0 to 11, while the rest of the word is kept. A quotient of 0x1234 contributes
      // 0x10234.
      const std::uint32_t patched = (word & 0xFFF0F000u) |
                                    ((static_cast<std::uint32_t>(q) & 0xF000u) << 4) |
                                    (static_cast<std::uint32_t>(q) & 0x0FFFu);
      write_le<4>(image, offset, patched);
      return;
    }
    case 14:
      write_scaled_u16(image, offset, relocation, value, 8);
      return;
    case 15:
      write_scaled_u16(image, offset, relocation, value, 16);
      return;
    case 16:
      write_scaled_u16(image, offset, relocation, value, 32);
      return;
    case 17:
      if (value >= (std::uint64_t{1} << 21)) unrepresentable(relocation, value);
      write_bits(image, offset, 21, value);
      return;
    default:
      throw ElfError::link(fmt::format("unknown Vastor relocation {}", relocation));
  }
}

// Rounds up to a multiple of alignment, which must be a power of two; zero also throws. For 0x1004
// and 16, the sum 0x1013 has its low four bits cleared, giving 0x1010.
std::uint64_t align(std::uint64_t value, std::uint64_t alignment) {
  if (!std::has_single_bit(alignment)) {
    throw ElfError::link("non-power-of-two section alignment");
  }
  // Rejects values whose rounding sum would wrap to a small number.
  if (value > UINT64_MAX - (alignment - 1)) throw ElfError::link("alignment overflow");
  return (value + alignment - 1) & ~(alignment - 1);
}

// Rounds in 64 bits so that a result beyond the 32-bit address space is detected instead of
// truncated.
std::uint32_t align_address(std::uint32_t address, std::uint64_t alignment) {
  const std::uint64_t aligned = align(address, alignment);
  if (aligned > 0xFFFFFFFF) throw ElfError::link("aligned address overflow");
  return static_cast<std::uint32_t>(aligned);
}

}  // namespace mox_elf
