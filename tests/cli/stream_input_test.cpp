// Packages and profiles that are not regular files (pipes, devices) are read by their
// message framing: exactly the words the segment table declares, whatever follows.
#include <gtest/gtest.h>

#include "package_builder.hpp"
#include "profile_builder.hpp"
#include "run_cli.hpp"

namespace {

using mox_test::run_cli;
using mox_test::TempDir;

TEST(StreamInput, AnEndlessDeviceEndsLikeAFileOfItsMessage) {
  // The first word of /dev/zero frames a one-word message; a file holding that word
  // fails the same way, and the endless rest is never read.
  TempDir dir;
  mox_test::write_file(dir / "word", std::string(8, '\0'));
  for (const char* command : {"package-inspect", "profile-inspect"}) {
    const auto from_file = run_cli({command, (dir / "word").string()});
    const auto from_device = run_cli({command, "/dev/zero"});
    EXPECT_EQ(from_device.status, from_file.status) << command;
    EXPECT_EQ(from_device.err, from_file.err) << command;
    EXPECT_EQ(from_device.out, from_file.out) << command;
  }
}

TEST(StreamInput, BytesAfterTheMessageAreIgnoredAndAShortStreamFailsLikeAFile) {
  TempDir dir;
  const std::string message = mox_test::written_bytes(
      mox_test::ProfileBuilder(1000).tile(7).sample(mox_test::compute_step("k"), 5, 9).build());
  mox_test::write_file(dir / "p.prof", message);
  const auto from_file = run_cli({"profile-inspect", (dir / "p.prof").string()});
  ASSERT_EQ(from_file.status, 0) << from_file.err;

  mox_test::CliOptions trailing;
  trailing.stdin_text = message + std::string(4096, 'x');
  const auto piped = run_cli({"profile-inspect", "/dev/stdin"}, trailing);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, from_file.out);

  const std::string cut = message.substr(0, message.size() - 8);
  mox_test::write_file(dir / "cut.prof", cut);
  const auto cut_file = run_cli({"profile-inspect", (dir / "cut.prof").string()});
  mox_test::CliOptions short_stream;
  short_stream.stdin_text = cut;
  const auto cut_stream = run_cli({"profile-inspect", "/dev/stdin"}, short_stream);
  EXPECT_EQ(cut_file.status, 1);
  EXPECT_EQ(cut_stream.status, 1);
  EXPECT_EQ(cut_stream.err, cut_file.err);
}

TEST(StreamInput, ASegmentTableOfTooManySegmentsIsRefusedUnread) {
  // 600 segments declared, as random bytes do: refused from the first word, as Cap'n
  // Proto's own stream reader refuses it.
  std::string first_word(8, '\0');
  first_word[0] = static_cast<char>(599 & 0xff);
  first_word[1] = static_cast<char>(599 >> 8);
  mox_test::CliOptions stream;
  stream.stdin_text = first_word + std::string(4096, '\x01');
  const auto result = run_cli({"package-inspect", "/dev/stdin"}, stream);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err.rfind("Error: Cap'n Proto error: Message has too many segments.\n", 0), 0u)
      << result.err;
}

}  // namespace
