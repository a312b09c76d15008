// The kernel SDK's compiler and object tool behind a content-addressed cache. A cache
// entry is a directory named by a SHA-256 key over the source bytes, the target, the
// compiler flags and the identity (canonical path, length, modification time) of both
// tools, so an unchanged kernel with unchanged tools is compiled once.
#pragma once

#include <filesystem>
#include <mox_elf/kernel_artifact.hpp>
#include <string>
#include <vector>

namespace mox_elf {

struct Toolchain {
  std::filesystem::path brnc;
  std::filesystem::path brn_objdump;
  std::string target = "mox21";

  // sdk/bin/brnc and sdk/bin/brn-objdump; nothing on disk is looked at.
  static Toolchain from_sdk(const std::filesystem::path& sdk);

  // The cached artifact when all three files are regular files and the object passes
  // inspection; otherwise compiles into the entry in place. Fails with Io, Tool, or the
  // inspection error of a freshly built object.
  KernelArtifact compile(const std::filesystem::path& source, const std::string& name,
                         const std::vector<std::string>& flags) const;

  // compile, with the object's summary and digest from the read that checked it: a
  // cache hit reads and inspects the object once.
  InspectedArtifact compile_inspected(const std::filesystem::path& source, const std::string& name,
                                      const std::vector<std::string>& flags) const;

  // The artifact paths for the cache key of this source and these flags (whether or
  // not they exist). A source that cannot be read is Io.
  KernelArtifact cached_artifact(const std::filesystem::path& source,
                                 const std::vector<std::string>& flags) const;
};

}  // namespace mox_elf
