/*
 * Reads an artifact's object file and produces its summary, its SHA-256 digest, or both from one
 * read.
 */
#include <mox_base/error.hpp>
#include <mox_base/file.hpp>
#include <mox_elf/elf_error.hpp>
#include <mox_elf/kernel_artifact.hpp>
#include <mox_elf/sha256.hpp>

namespace mox_elf {
namespace {

mox_base::SharedBytes read_object(const std::filesystem::path& path) {
  try {
    return mox_base::read_file(path);
  } catch (const mox_base::OsError& error) {
    ElfError::throw_io(error);
  }
}

}  // namespace

// The temporary bytes live until the full expression ends, and the summary holds its own copies of
// the names.
ObjectSummary KernelArtifact::inspect() const { return inspect_object(read_object(object).span()); }

std::array<std::uint8_t, 32> KernelArtifact::digest() const {
  return sha256(read_object(object).span());
}

// Summary and digest describe the same bytes even if the file is replaced meanwhile, which
// separate calls to inspect and digest could not ensure.
InspectedArtifact inspect_artifact(const KernelArtifact& artifact) {
  const mox_base::SharedBytes bytes = read_object(artifact.object);
  InspectedArtifact inspected{artifact, inspect_object(bytes.span()), {}};
  inspected.digest = sha256(bytes.span());
  return inspected;
}

}  // namespace mox_elf
