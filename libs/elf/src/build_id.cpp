// The kernel build id: SHA-256 over every regular file of a tree, in component-wise
// sorted order of relative paths, each as path bytes, 0, content, 0.
#include <algorithm>
#include <mox_base/error.hpp>
#include <mox_base/file.hpp>
#include <mox_elf/build_id.hpp>
#include <mox_elf/elf_error.hpp>
#include <mox_elf/sha256.hpp>
#include <string>
#include <vector>

namespace mox_elf {
namespace {

using Components = std::vector<std::string>;

// Keeps only the error number, so the failing path is not part of the resulting Io error.
[[noreturn]] void throw_filesystem(const std::error_code& error) {
  ElfError::throw_io(error.value());
}

// Recurses depth first with a single shared prefix: each entry pushes its name, and a regular file
// stores a copy of the whole prefix, so files receives paths relative to the root. The order is
// whatever the directory iterator yields, which is why the caller sorts afterwards.
void walk(const std::filesystem::path& directory, Components& prefix,
          std::vector<Components>& files) {
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  if (error) throw_filesystem(error);
  for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) throw_filesystem(error);
    const std::filesystem::directory_entry& entry = *entries;
    const std::filesystem::file_status status = entry.status(error);  // links followed
    // A link whose target is gone reports no_such_file_or_directory. Its status is then neither
    // directory nor regular file, so the entry is skipped instead of failing the walk.
    if (error && error != std::errc::no_such_file_or_directory) throw_filesystem(error);
    prefix.push_back(entry.path().filename().native());
    if (std::filesystem::is_directory(status)) {
      walk(entry.path(), prefix, files);
    } else if (std::filesystem::is_regular_file(status)) {
      files.push_back(prefix);
    }
    prefix.pop_back();
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check. Without this test a partly read directory would give a digest that
  // looks complete.
  if (error) throw_filesystem(error);
}

std::string joined(const Components& components) {
  std::string path;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) path += '/';
    path += components[i];
  }
  return path;
}

}  // namespace

std::string source_tree_digest(const std::filesystem::path& root) {
  std::vector<Components> files;
  Components prefix;
  walk(root, prefix, files);
  // Component-wise, each component bytewise: a/b sorts before a-b.
  std::sort(files.begin(), files.end());

  Sha256 digest;
  for (const Components& file : files) {
    const std::string relative = joined(file);
    mox_base::SharedBytes content;
    try {
      content = mox_base::read_file(root / relative);
    } catch (const mox_base::OsError& error) {
      ElfError::throw_io(error);
    }
    digest.update(relative);
    // The explicit length is needed because a string_view built from the literal alone would stop
    // at the zero and feed nothing.
    digest.update(std::string_view("\0", 1));
    digest.update(content.span());
    digest.update(std::string_view("\0", 1));
  }
  return to_hex(digest.finish());
}

}  // namespace mox_elf
