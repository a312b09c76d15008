/*
 * Checks the digest that identifies a source tree by building small trees in temporary directories
 * and hashing them. The digest is a SHA-256 over each file's relative path and content, each ended
 * by a zero byte, in sorted path order. The tests either compare it with a hash computed by hand
 * or compare two trees that should or should not agree.
 */
#include <gtest/gtest.h>

#include <mox_elf/build_id.hpp>
#include <mox_elf/elf_error.hpp>
#include <mox_elf/sha256.hpp>

#include "run_cli.hpp"

namespace {

namespace fs = std::filesystem;
using mox_test::TempDir;
using mox_test::write_file;

TEST(BuildId, EmptyTreeIsTheDigestOfNothing) {
  TempDir tree;
  EXPECT_EQ(mox_elf::source_tree_digest(tree.path()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(BuildId, PathsSortByComponentAndEveryFileCounts) {
  TempDir tree;
  fs::create_directories(tree / "a");
  write_file(tree / "a-b", "two");
  write_file(tree / "a" / "b", "one");
  write_file(tree / ".hidden", "three");
  mox_elf::Sha256 expected;
  // The length 30 is given because the text contains zero bytes, which would otherwise end it
  // early. Sorting by component puts "a/b" before "a-b", as "a" is less than "a-b"; comparing
  // whole paths as bytes would reverse them, since '-' is below '/'.
  expected.update(std::string_view(".hidden\0three\0a/b\0one\0a-b\0two\0", 30));
  EXPECT_EQ(mox_elf::source_tree_digest(tree.path()), mox_elf::to_hex(expected.finish()));
}

TEST(BuildId, DependsOnRelativePathsAndContentOnly) {
  TempDir first, second;
  for (const TempDir* tree : {&first, &second}) {
    fs::create_directories(tree->path() / "src" / "inner");
    write_file(tree->path() / "src" / "inner" / "k.cpp", "kernel");
    write_file(tree->path() / "README", "text");
  }
  const std::string id = mox_elf::source_tree_digest(first.path());
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(mox_elf::source_tree_digest(second.path()), id);

  fs::rename(second / "README", second / "README.md");
  EXPECT_NE(mox_elf::source_tree_digest(second.path()), id);
  // The name is restored first, so that the content is the only difference left.
  fs::rename(second / "README.md", second / "README");
  write_file(second / "README", "texT");
  EXPECT_NE(mox_elf::source_tree_digest(second.path()), id);
}

TEST(BuildId, FollowsLinksAndIgnoresOtherEntries) {
  TempDir outside, tree, plain;
  write_file(outside / "shared.h", "shared");
  // The linked directory counts as a real one under the link's name, giving "linked/shared.h" in
  // both trees. The dangling link adds nothing.
  fs::create_directory_symlink(outside.path(), tree / "linked");
  fs::create_symlink(tree / "nowhere", tree / "dangling");
  fs::create_directories(plain / "linked");
  write_file(plain / "linked" / "shared.h", "shared");
  EXPECT_EQ(mox_elf::source_tree_digest(tree.path()), mox_elf::source_tree_digest(plain.path()));
}

TEST(BuildId, MissingRootIsAnIoError) {
  TempDir tree;
  try {
    mox_elf::source_tree_digest(tree / "absent");
    ADD_FAILURE();
  } catch (const mox_elf::ElfError& error) {
    EXPECT_EQ(error.kind(), mox_elf::ElfError::Kind::Io);
    EXPECT_STREQ(error.what(), "I/O error: No such file or directory (os error 2)");
  }
}

}  // namespace
