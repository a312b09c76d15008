/*
 * Builds ELF files in memory in two passes over the segments: the first adds up the file size, the
 * second writes each program header and copies its bytes. Both passes must pad alike, since the
 * buffer is not grown in between. The sample bootloader is one generated segment put through the
 * same builder.
 */
#include <elf.h>

#include <cstring>
#include <mox_emulator/bootloader_elf.hpp>

namespace mox_emulator {
namespace {

// Writes in place: `out` must already reach `at` + sizeof value.
template <typename T>
void put(std::vector<std::uint8_t>& out, std::size_t at, const T& value) {
  std::memcpy(out.data() + at, &value, sizeof value);
}

}  // namespace

std::vector<std::uint8_t> executable_elf(const std::vector<LoadSegment>& segments) {
  const std::size_t headers = sizeof(Elf32_Ehdr) + segments.size() * sizeof(Elf32_Phdr);
  std::size_t size = headers;
  // Each segment starts on a 4-byte boundary: with two segments the headers take 52 + 64 = 116
  // bytes, so 5 bytes at 116 end at 121 and the next segment starts at 124.
  for (const auto& s : segments) size = (size + 3) / 4 * 4 + s.bytes.size();
  std::vector<std::uint8_t> out(size, 0);

  Elf32_Ehdr ehdr{};
  std::memcpy(ehdr.e_ident, ELFMAG, SELFMAG);
  ehdr.e_ident[EI_CLASS] = ELFCLASS32;
  ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
  ehdr.e_ident[EI_VERSION] = EV_CURRENT;
  ehdr.e_type = ET_EXEC;
  ehdr.e_machine = kVastorMachine;
  ehdr.e_version = EV_CURRENT;
  ehdr.e_entry = segments.empty() ? 0 : segments.front().address;
  ehdr.e_phoff = sizeof(Elf32_Ehdr);
  ehdr.e_ehsize = sizeof(Elf32_Ehdr);
  ehdr.e_phentsize = sizeof(Elf32_Phdr);
  ehdr.e_phnum = static_cast<Elf32_Half>(segments.size());
  ehdr.e_shentsize = sizeof(Elf32_Shdr);
  put(out, 0, ehdr);

  std::size_t offset = headers;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    offset = (offset + 3) / 4 * 4;
    Elf32_Phdr phdr{};
    phdr.p_type = PT_LOAD;
    phdr.p_offset = static_cast<Elf32_Off>(offset);
    phdr.p_vaddr = s.address;
    phdr.p_paddr = s.address;
    phdr.p_filesz = static_cast<Elf32_Word>(s.bytes.size());
    phdr.p_memsz = s.memory_size != 0 ? s.memory_size : static_cast<Elf32_Word>(s.bytes.size());
    phdr.p_flags = PF_R | PF_X;
    phdr.p_align = 4;
    put(out, sizeof(Elf32_Ehdr) + i * sizeof(Elf32_Phdr), phdr);
    if (!s.bytes.empty()) std::memcpy(out.data() + offset, s.bytes.data(), s.bytes.size());
    offset += s.bytes.size();
  }
  return out;
}

std::vector<std::uint8_t> sample_bootloader_elf(std::uint32_t bytes) {
  LoadSegment segment{0x4c000, std::vector<std::uint8_t>(bytes), 0};
  std::uint32_t state = 0x6d6f78u;
  for (auto& byte : segment.bytes) {
    // Unsigned arithmetic wraps modulo 2^32; the top byte is used because the low bits of such a
    // generator repeat quickly.
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return executable_elf({segment});
}

}  // namespace mox_emulator
