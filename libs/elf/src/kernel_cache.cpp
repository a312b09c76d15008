// Cache key derivation and the cache root.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mox_base/error.hpp>
#include <mox_base/file.hpp>
#include <mox_base/little_endian.hpp>
#include <mox_elf/elf_error.hpp>
#include <mox_elf/kernel_cache.hpp>
#include <mox_elf/toolchain.hpp>

#include "compiler_flags.hpp"

namespace mox_elf {
namespace {

// Numbers enter the digest with a fixed width and byte order, so the key does not depend on the
// host's integer layout.
template <std::size_t N>
void feed_le(Sha256& digest, std::uint64_t value) {
  digest.update(mox_base::le_bytes<N>(value));
}

void feed_terminated(Sha256& digest, std::string_view text) {
  digest.update(text);
  digest.update(std::string_view("\0", 1));
}

}  // namespace

// The first variable that is set decides. MOX_KERNEL_CACHE is used as it stands, while the others
// get subdirectories appended: XDG_CACHE_HOME=/c gives /c/mox-stack/kernels.
std::filesystem::path kernel_cache_root() {
  if (const char* cache = std::getenv("MOX_KERNEL_CACHE")) return cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME")) {
    return std::filesystem::path(xdg) / "mox-stack" / "kernels";
  }
  if (const char* home = std::getenv("HOME")) {
    return std::filesystem::path(home) / ".cache" / "mox-stack" / "kernels";
  }
  const char* temporary = std::getenv("TMPDIR");
  return std::filesystem::path(temporary != nullptr ? temporary : "/tmp") / "mox-stack-kernels";
}

void hash_tool_identity(Sha256& digest, const std::filesystem::path& path) {
  std::error_code error;
  // Links are resolved first, so two links to one tool give the same identity, and pointing a link
  // at another tool changes it.
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error) ElfError::throw_io(error.value());
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0) ElfError::throw_io(errno);
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  // A modification time before 1970 counts as zero in both fields, since the seconds are hashed as
  // an unsigned number.
  if (info.st_mtim.tv_sec >= 0) {
    seconds = static_cast<std::uint64_t>(info.st_mtim.tv_sec);
    nanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
  }
  digest.update(canonical.native());
  feed_le<8>(digest, static_cast<std::uint64_t>(info.st_size));
  feed_le<8>(digest, seconds);
  feed_le<4>(digest, nanoseconds);
}

KernelArtifact Toolchain::cached_artifact(const std::filesystem::path& source,
                                          const std::vector<std::string>& flags) const {
  mox_base::SharedBytes content;
  try {
    content = mox_base::read_file(source);
  } catch (const mox_base::OsError& error) {
    ElfError::throw_io(error);
  }
  Sha256 digest;
  // This tag is part of every key, so changing it makes all existing entries unreachable.
  feed_terminated(digest, "mox-stack-kernel-cache-v1");
  feed_terminated(digest, target);
  digest.update(content.span());
  digest.update(std::string_view("\0", 1));
  // The implied level is hashed as if it had been passed first: flags {-g} and {-O2, -g} share one
  // key, while {-g, -O2} gets another because order counts.
  if (!detail::chooses_optimization(flags)) feed_terminated(digest, "-O2");
  // The terminator keeps flag boundaries apart, so {-a, b} and {-ab} hash differently.
  for (const std::string& flag : flags) feed_terminated(digest, flag);
  hash_tool_identity(digest, brnc);
  hash_tool_identity(digest, brn_objdump);

  const std::filesystem::path entry = kernel_cache_root() / to_hex(digest.finish());
  return KernelArtifact{entry / "kernel.gp", entry / "kernel.o", entry / "kernel.json"};
}

}  // namespace mox_elf
