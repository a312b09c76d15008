// Reading inputs whole and replacing outputs atomically.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mox_base/error.hpp>
#include <mox_base/file.hpp>

#include "run_cli.hpp"

namespace {

using mox_test::read_text;
using mox_test::TempDir;
using mox_test::write_file;

std::string text_of(const mox_base::SharedBytes& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(ReadFile, MapsRegularFilesAndOutlivesTheDescriptor) {
  TempDir dir;
  write_file(dir / "a", "hello");
  mox_base::SharedBytes bytes;
  {
    auto file = mox_base::File::open_read(dir / "a");
    bytes = mox_base::read_all(file);
  }
  EXPECT_EQ(text_of(bytes), "hello");
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes.data()) % 8, 0u);
  EXPECT_EQ(text_of(bytes.subview(1, 3)), "ell");
  write_file(dir / "empty", "");
  EXPECT_TRUE(mox_base::read_file(dir / "empty").empty());
}

TEST(ReadFile, ErrorsCarryTheOsText) {
  TempDir dir;
  try {
    mox_base::read_file(dir / "missing");
    FAIL();
  } catch (const mox_base::OsError& error) {
    EXPECT_EQ(error.code(), ENOENT);
    EXPECT_STREQ(error.what(), "No such file or directory (os error 2)");
  }
}

TEST(OutputFile, ReplacesTheTargetOnlyOnCommit) {
  TempDir dir;
  const auto target = dir / "out.bin";
  write_file(target, "previous");
  ::chmod(target.c_str(), 0640);
  {
    auto output = mox_base::OutputFile::create(target);
    const std::string partial = "partial";
    output.write(std::span(reinterpret_cast<const std::uint8_t*>(partial.data()), partial.size()));
    // Dropped without commit: as if the writer had failed.
  }
  EXPECT_EQ(read_text(target), "previous");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  mox_base::write_file_atomic(target, std::string_view("new content"));
  EXPECT_EQ(read_text(target), "new content");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(OutputFile, CreatesMissingTargetsButNotFolders) {
  TempDir dir;
  mox_base::write_file_atomic(dir / "fresh", std::string_view("x"));
  EXPECT_EQ(read_text(dir / "fresh"), "x");
  EXPECT_THROW(mox_base::write_file_atomic(dir / "no/such/folder", std::string_view("x")),
               mox_base::OsError);
}

TEST(OutputFile, WritesNonRegularTargetsInPlace) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto path = "/proc/self/fd/" + std::to_string(fds[1]);
  mox_base::write_file_atomic(path, std::string_view("through the pipe"));
  ::close(fds[1]);
  char buffer[64] = {};
  EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), 16);
  EXPECT_STREQ(buffer, "through the pipe");
  ::close(fds[0]);
}

}  // namespace
