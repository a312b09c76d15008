// The three files of one compiled kernel: the SDK's compiled kernel, the extracted
// ELF object and the SDK's metadata. Only the object is ever read by this library.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mox_elf/object_summary.hpp>

namespace mox_elf {

struct KernelArtifact {
  std::filesystem::path gp;
  std::filesystem::path object;
  std::filesystem::path metadata;

  // inspect_object of the whole `object` file; a read failure is Io.
  ObjectSummary inspect() const;
  // SHA-256 of the whole `object` file; a read failure is Io.
  std::array<std::uint8_t, 32> digest() const;
};

}  // namespace mox_elf
