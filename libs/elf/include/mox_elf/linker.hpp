// The tile image linker: turns Vastor kernel objects into a flat image loaded at fixed
// tile addresses. Only sections reachable from the entry and retained symbols are
// kept; they are packed into the executable regions in object and section-header
// order, their contents copied, symbols resolved and every relocation patched.
// The objects are only read; nothing touches the disk. Failures are ElfError (Link for
// the linker's own checks, Object for reader failures); no partial image is returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace mox_elf {

struct LinkOptions {
  std::uint32_t image_base = 0;  // relocation base (types 6 and 9) and the image's base
  // Half-open executable regions [start, end); empty means [image_base, 0xFFFFFFFF).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> regions;
  std::string entry_symbol;
  std::vector<std::string> retained_symbols;
  // Added after the objects' symbols, replacing any of the same name.
  std::map<std::string, std::uint32_t, std::less<>> externals;
};

struct LinkedSegment {
  std::uint32_t address = 0;
  std::size_t offset = 0;
  std::size_t size = 0;

  friend bool operator==(const LinkedSegment&, const LinkedSegment&) = default;
};

struct LinkedImage {
  std::uint32_t base = 0;
  std::uint32_t entry = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<LinkedSegment> segments;  // placement order
  std::map<std::string, std::uint32_t, std::less<>> symbols;
};

LinkedImage link(std::span<const std::span<const std::uint8_t>> objects,
                 const LinkOptions& options);

}  // namespace mox_elf
