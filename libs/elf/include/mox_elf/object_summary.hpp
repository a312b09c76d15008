// Inspection of a kernel object: checks that a byte buffer is a 32-bit little-endian
// ELF object for the Vastor tile processor (e_machine 0xF8) and condenses it into a
// summary. The header checks run before any parsing, so a file with the wrong class,
// byte order or machine is rejected whatever the rest of it holds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace mox_elf {

inline constexpr std::uint16_t kVastorMachine = 0xF8;

struct ObjectSummary {
  std::string architecture = "Vastor";
  std::vector<std::string> sections;            // header order, null section excluded
  std::vector<std::string> defined_symbols;     // sorted by bytes, duplicates kept
  std::vector<std::string> undefined_symbols;   // sorted by bytes, duplicates kept
  std::vector<std::uint32_t> relocation_types;  // ascending, each once

  friend bool operator==(const ObjectSummary&, const ObjectSummary&) = default;
};

// Throws ElfError: Link for a bad header or machine, Object for reader failures.
ObjectSummary inspect_object(std::span<const std::uint8_t> bytes);

// The summary as pretty-printed JSON (two-space indentation), without a final newline.
std::string summary_json(const ObjectSummary& summary);

}  // namespace mox_elf
