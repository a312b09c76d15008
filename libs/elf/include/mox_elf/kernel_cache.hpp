// Where the kernel cache lives and how a tool enters a cache key. The key itself is
// Toolchain::cached_artifact (toolchain.hpp).
#pragma once

#include <filesystem>
#include <mox_elf/sha256.hpp>

namespace mox_elf {

// MOX_KERNEL_CACHE (even empty), else $XDG_CACHE_HOME/mox-stack/kernels, else
// $HOME/.cache/mox-stack/kernels, else the temporary directory's mox-stack-kernels.
std::filesystem::path kernel_cache_root();

// Feeds the tool's canonical path, length (u64 LE), modification seconds (u64 LE) and
// nanoseconds (u32 LE) into `digest`. Io when the path cannot be resolved or stat'ed.
void hash_tool_identity(Sha256& digest, const std::filesystem::path& path);

}  // namespace mox_elf
