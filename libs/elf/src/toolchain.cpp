#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mox_base/log.hpp>
#include <mox_elf/elf_error.hpp>
#include <mox_elf/process.hpp>
#include <mox_elf/toolchain.hpp>
#include <optional>
#include <random>

#include "compiler_flags.hpp"

namespace mox_elf {
namespace {

constexpr std::string_view kTarget = "mox_elf";

bool regular_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A complete entry, inspected: three regular files and an object that passes
// inspection. A corrupt or foreign object makes the entry count as missing, never as
// an error.
std::optional<InspectedArtifact> usable(const KernelArtifact& artifact) {
  if (!regular_file(artifact.object) || !regular_file(artifact.metadata) ||
      !regular_file(artifact.gp)) {
    return std::nullopt;
  }
  try {
    return inspect_artifact(artifact);
  } catch (const ElfError&) {
    return std::nullopt;
  }
}

void remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) ElfError::throw_io(errno);
}

// "{path}.tmp-{8 hex digits}", beside `path`.
std::filesystem::path temporary_name(const std::filesystem::path& path) {
  std::random_device random;
  std::filesystem::path name = path;
  name += fmt::format(".tmp-{:08x}", random());
  return name;
}

}  // namespace

Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk) {
  return Toolchain{sdk / "bin" / "brnc", sdk / "bin" / "brn-objdump", "mox21"};
}

KernelArtifact Toolchain::compile(const std::filesystem::path& source, const std::string& name,
                                  const std::vector<std::string>& flags) const {
  return compile_inspected(source, name, flags).artifact;
}

InspectedArtifact Toolchain::compile_inspected(const std::filesystem::path& source,
                                               const std::string& name,
                                               const std::vector<std::string>& flags) const {
  const KernelArtifact artifact = cached_artifact(source, flags);
  if (auto cached = usable(artifact)) {
    mox_log::debug(kTarget, "using cached kernel artifact",
                   {{"source", source.string()}, {"name", name}});
    return std::move(*cached);
  }

  mox_log::info(kTarget, "compiling kernel",
                {{"source", source.string()}, {"name", name}, {"target", target}});
  std::error_code error;
  std::filesystem::create_directories(artifact.object.parent_path(), error);
  if (error) ElfError::throw_io(error.value());

  ProcessCommand compiler{brnc, {"--target", target}, std::nullopt};
  if (!detail::chooses_optimization(flags)) compiler.arguments.emplace_back("-O2");
  compiler.arguments.insert(compiler.arguments.end(), flags.begin(), flags.end());
  compiler.arguments.insert(compiler.arguments.end(),
                            {source.string(), "-o", artifact.gp.string()});
  run(compiler, "brnc");

  run({brn_objdump, {"extract", target, artifact.gp.string()}, artifact.object},
      "brn-objdump extract");
  // The metadata reaches its name only once the tool has succeeded: an entry whose
  // metadata step failed has no kernel.json and is rebuilt by the next call, and a
  // concurrent cache hit never reads a half-written one.
  remove_file(artifact.metadata);
  const std::filesystem::path partial = temporary_name(artifact.metadata);
  try {
    run({brn_objdump, {"metadata", target, artifact.gp.string()}, partial}, "brn-objdump metadata");
  } catch (...) {
    ::unlink(partial.c_str());
    throw;
  }
  if (::rename(partial.c_str(), artifact.metadata.c_str()) != 0) {
    const int code = errno;
    ::unlink(partial.c_str());
    ElfError::throw_io(code);
  }

  InspectedArtifact built = inspect_artifact(artifact);
  mox_log::info(kTarget, "kernel artifact created",
                {{"object", artifact.object.string()}, {"metadata", artifact.metadata.string()}});
  return built;
}

}  // namespace mox_elf
