// The kernel build id: a digest of a whole source tree that ties cycle measurements
// to the sources they were taken with.
#pragma once

#include <filesystem>
#include <string>

namespace mox_elf {

// SHA-256 over every regular file under `root` (links followed), in the order of
// their relative paths compared component by component: each path's bytes, a 0 byte,
// the content, a 0 byte. 64 lower-case hex digits; Io when the tree cannot be read.
std::string source_tree_digest(const std::filesystem::path& root);

}  // namespace mox_elf
