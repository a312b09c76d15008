// Output files of the subcommands: a write cut short by the file-size limit is a
// reported failure that leaves the previous output and no temporary file.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>

#include "elf_builder.hpp"
#include "run_cli.hpp"

namespace {

using mox_test::run_cli;
using mox_test::TempDir;

TEST(OutputFiles, FileSizeLimitIsAnErrorNotAKill) {
  TempDir dir;
  mox_test::ElfBuilder object;
  object.symbol("main", static_cast<std::uint16_t>(object.code(".text", mox_test::Bytes(16384, 0))),
                0);
  const auto bytes = object.build();
  mox_test::write_file(dir / "k.o", std::string(bytes.begin(), bytes.end()));
  mox_test::write_file(dir / "image", "previous");

  // The child inherits the limit and the default action of SIGXFSZ (termination).
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit limited = previous;
  limited.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  mox_test::CliOptions options;
  options.cwd = dir.path();
  const auto result = run_cli({"object-link", "k.o", "-o", "image", "--entry", "main"}, options);
  ::setrlimit(RLIMIT_FSIZE, &previous);

  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: File too large (os error 27)\n");
  EXPECT_EQ(mox_test::read_text(dir / "image"), "previous");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"image", "k.o"}));
}

}  // namespace
