// The three files of one compiled kernel: the SDK's compiled kernel, the extracted
// ELF object and the SDK's metadata. Only the object is ever read by this library.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mox_elf/object_summary.hpp>
#include <mox_elf/sha256.hpp>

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

// An artifact with its object's summary and SHA-256, both taken from one read of the
// object file.
struct InspectedArtifact {
  KernelArtifact artifact;
  ObjectSummary summary;
  Digest digest{};
};

// Reads `artifact.object` once and inspects and digests it: a read failure is Io, an
// object that fails inspection the inspection's error.
InspectedArtifact inspect_artifact(const KernelArtifact& artifact);

}  // namespace mox_elf
