/*
 * Reads the loadable program headers of an ELF file through libelf and hands out the file bytes
 * behind each one. load_segments() returns plain offsets and sizes without checking them against
 * the file, and segment_bytes() does that check when the bytes are asked for. Both must therefore
 * be given the same file bytes.
 */
#include <gelf.h>

#include <cstring>
#include <memory>
#include <mox_elf/elf_error.hpp>
#include <mox_elf/load_segments.hpp>

#include "elf_object.hpp"

namespace mox_elf {
namespace {

struct ElfEnd {
  void operator()(Elf* elf) const { elf_end(elf); }
};

}  // namespace

std::vector<LoadSegment> load_segments(std::span<const std::uint8_t> elf_file) {
  // libelf requires this version handshake before its other calls.
  if (elf_version(EV_CURRENT) == EV_NONE) ElfError::throw_object("libelf version mismatch");
  // libelf only reads the image here; the private copy keeps the caller's bytes out
  // of its reach all the same and gives it aligned memory.
  std::vector<std::uint64_t> storage((elf_file.size() + 7) / 8 + 1);
  if (!elf_file.empty()) std::memcpy(storage.data(), elf_file.data(), elf_file.size());
  // Declared after the storage, so the handle is closed before the memory it reads is released.
  std::unique_ptr<Elf, ElfEnd> elf(
      elf_memory(reinterpret_cast<char*>(storage.data()), elf_file.size()));
  if (!elf) detail::throw_reader_error();
  if (elf_kind(elf.get()) != ELF_K_ELF) ElfError::throw_object("not an ELF file");
  GElf_Ehdr file_header;
  if (gelf_getehdr(elf.get(), &file_header) == nullptr) detail::throw_reader_error();
  std::size_t count = 0;
  if (elf_getphdrnum(elf.get(), &count) != 0) detail::throw_reader_error();
  std::vector<LoadSegment> segments;
  for (std::size_t index = 0; index < count; ++index) {
    GElf_Phdr header;
    if (gelf_getphdr(elf.get(), static_cast<int>(index), &header) == nullptr) {
      detail::throw_reader_error();
    }
    if (header.p_type != PT_LOAD) continue;
    segments.push_back({header.p_vaddr, header.p_memsz, header.p_offset, header.p_filesz});
  }
  return segments;
}

std::span<const std::uint8_t> segment_bytes(std::span<const std::uint8_t> elf_file,
                                            const LoadSegment& segment) {
  // Subtracting after the first test avoids the wraparound that offset + size could suffer. In a
  // 100-byte file, offset 90 with size 10 passes and size 11 throws.
  if (segment.file_offset > elf_file.size() ||
      segment.file_size > elf_file.size() - segment.file_offset) {
    ElfError::throw_object("segment data lies outside the file");
  }
  // The result is a view into the caller's buffer, valid only as long as that buffer is.
  return elf_file.subspan(segment.file_offset, segment.file_size);
}

}  // namespace mox_elf
