// Reading inputs whole and replacing outputs atomically.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  // Declared outside the block so that the bytes are read after the File is gone; the checks below
  // fail if the view depends on the open descriptor.
  mox_base::SharedBytes bytes;
  {
    auto file = mox_base::File::open_read(dir / "a");
    bytes = mox_base::read_all(file);
  }
  EXPECT_EQ(text_of(bytes), "hello");
  // The start of the data must lie on an 8-byte boundary.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes.data()) % 8, 0u);
  // The arguments are a start and a length, not a start and an end: 1 and 3 give three characters.
  EXPECT_EQ(text_of(bytes.subview(1, 3)), "ell");
  // An empty file is a case of its own, because mmap refuses a length of zero; the result must be
  // an empty view and not an error.
  write_file(dir / "empty", "");
  EXPECT_TRUE(mox_base::read_file(dir / "empty").empty());
}

TEST(ReadFile, ErrorsCarryTheOsText) {
  TempDir dir;
  try {
    mox_base::read_file(dir / "missing");
    // Without this a read that did not throw would skip the handler and let the test pass.
    FAIL();
  } catch (const mox_base::OsError& error) {
    EXPECT_EQ(error.code(), ENOENT);
    EXPECT_STREQ(error.what(), "No such file or directory (os error 2)");
  }
}

TEST(ReadFileBounded, ReadsNoFurtherThanTheFormatAsks) {
  TempDir dir;
  write_file(dir / "a", "3abcdefgh");
  // The first byte states how many follow.
  const mox_base::WantedLength framed = [](std::span<const std::uint8_t> prefix) {
    return prefix.empty() ? std::uint64_t{1} : std::uint64_t{1} + (prefix[0] - '0');
  };
  // With no prefix the callback asks for 1 byte. Once it sees '3' it asks for 1 + 3 = 4, so
  // reading stops after "3abc" and the other five bytes are left out.
  EXPECT_EQ(text_of(mox_base::read_file_bounded(dir / "a", framed)), "3abc");
  // Asking for 100 bytes of a 9-byte file is no error; the result ends where the file does.
  EXPECT_EQ(text_of(mox_base::read_file_bounded(dir / "a", [](auto) { return 100; })), "3abcdefgh");
  // An endless device ends where the caller's limit does.
  const auto zeros = mox_base::read_file_bounded("/dev/zero", [](auto) { return 5000; });
  EXPECT_EQ(zeros.size(), 5000u);
  EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](std::uint8_t b) { return b == 0; }));
  // A directory fails with an OsError even though the callback asks for a single byte.
  EXPECT_THROW(mox_base::read_file_bounded(dir.path(), [](auto) { return 1; }), mox_base::OsError);
}

TEST(ReadFileBounded, AFifoWithoutWriterIsAWaitTheCallerCanEnd) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  int calls = 0;
  // No writer ever opens the FIFO, so the read can only wait. The last callback is called during
  // the wait; its first call returns and the wait goes on, its second throws, and that exception
  // reaches the caller and ends the read.
  EXPECT_THROW(mox_base::read_file_bounded(
                   dir / "fifo", [](auto) { return 8; },
                   [&] {
                     if (++calls == 2) throw std::runtime_error("given up");
                   }),
               std::runtime_error);
  EXPECT_EQ(calls, 2);
  // Once a writer has written, the bytes asked for are read without waiting.
  const int writer = ::open((dir / "fifo").c_str(), O_RDWR);
  // Opening the FIFO for both reading and writing does not block on Linux while no reader is
  // there. The descriptor stays open during the read, so no end of file arrives and the read must
  // stop on the 4 bytes it asked for.
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "data", 4), 4);
  const auto bytes = mox_base::read_file_bounded(
      dir / "fifo", [](auto) { return 4; }, [] { FAIL() << "data was ready"; });
  ::close(writer);
  EXPECT_EQ(text_of(bytes), "data");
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
  // The target is the only entry left, so dropping the uncommitted output also removed its
  // temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  mox_base::write_file_atomic(target, std::string_view("new content"));
  EXPECT_EQ(read_text(target), "new content");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The replacement carries the 0640 set on the old target, not a default mode.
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
  // The pipe has no file to replace, so the bytes must go straight into it. The 16 bytes fit in
  // its buffer, which lets the write finish before anything reads.
  mox_base::write_file_atomic(path, std::string_view("through the pipe"));
  ::close(fds[1]);
  // Zero filling supplies the terminator that the string comparison below needs, as read adds
  // none.
  char buffer[64] = {};
  EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), 16);
  EXPECT_STREQ(buffer, "through the pipe");
  ::close(fds[0]);
}

TEST(OutputFile, TakesAnyLegalNameWithAShortTemporaryName) {
  TempDir dir;
  // 255 bytes is the usual Linux limit for a file name. A suffix shaped like .tmp-00000000 takes
  // 13 bytes, so appending it to 243 gives 256, one too many; the temporary name has to be
  // shortened for both lengths.
  for (const std::size_t length : {std::size_t{243}, std::size_t{255}}) {
    const auto target = dir / std::string(length, 'n');
    mox_base::write_file_atomic(target, std::string_view("long"));
    EXPECT_EQ(read_text(target), "long");
  }
  // Multi-byte names are cut at a character boundary.
  std::string wide = "a";
  while (wide.size() < 250) wide += "\xc3\xa9";
  // The name is one single-byte letter and 125 two-byte characters, 251 bytes in all. After the
  // leading letter, a cut at an even byte count would split a character.
  mox_base::write_file_atomic(dir / wide, std::string_view("wide"));
  EXPECT_EQ(read_text(dir / wide), "wide");
  // Three targets and no temporary files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
}

TEST(OutputFile, ReplacesTheFileALinkNamesAndKeepsTheLink) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  write_file(dir / "real/data", "old");
  // A relative link read in its own folder, reached through a second link.
  std::filesystem::create_symlink("real/data", dir / "first");
  std::filesystem::create_symlink(dir / "first", dir / "second");
  // The write follows second to first, then reads real/data relative to the folder that holds
  // first. Renaming over either link would replace it with a regular file.
  mox_base::write_file_atomic(dir / "second", std::string_view("new"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "second"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "first"));
  EXPECT_EQ(read_text(dir / "real/data"), "new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "real"), {}), 1);

  // A dangling link: the file it names is created.
  std::filesystem::create_symlink("real/fresh", dir / "dangling");
  mox_base::write_file_atomic(dir / "dangling", std::string_view("made"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling"));
  EXPECT_EQ(read_text(dir / "real/fresh"), "made");
}

TEST(OutputFile, LeftoversOfKilledRunsDoNotDisturbTheNextWrite) {
  TempDir dir;
  const auto target = dir / "out.bin";
  write_file(target, "previous");
  {
    // The state a killed run leaves: a temporary file that is never committed.
    auto output = mox_base::OutputFile::create(target);
    output.write(std::span(reinterpret_cast<const std::uint8_t*>("cut"), 3));
    // Collects everything but the target while the output is still open, which must be exactly its
    // temporary file.
    const auto leftovers = [&] {
      std::vector<std::filesystem::path> names;
      for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path() != target) names.push_back(entry.path());
      }
      return names;
    }();
    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_NE(leftovers.front().filename().native().find("out.bin.tmp-"), std::string::npos);
    // The copy plants a leftover under a name of the same pattern. It also shows that the written
    // bytes are in the file before any commit.
    std::filesystem::copy_file(leftovers.front(), dir / "out.bin.tmp-00000000");
    // This write has to succeed beside both the open output and the planted file, and leave the
    // latter as it was.
    mox_base::write_file_atomic(target, std::string_view("next"));
    EXPECT_EQ(read_text(target), "next");
    EXPECT_EQ(read_text(dir / "out.bin.tmp-00000000"), "cut");
  }
  // Dropping the older uncommitted output at the end of the block must not undo the newer commit.
  EXPECT_EQ(read_text(target), "next");
}

}  // namespace
