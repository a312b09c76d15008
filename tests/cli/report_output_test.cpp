// A report that cannot reach standard output (a full device, a closed descriptor) is a
// failure: exit status 1 with the error on standard error.
#include <gtest/gtest.h>

#include "elf_builder.hpp"
#include "package_builder.hpp"
#include "profile_builder.hpp"
#include "run_cli.hpp"

namespace {

using mox_test::run_cli;
using mox_test::TempDir;

// Writes one valid input for each command that needs one, then runs the commands with a normal, a
// full and a closed standard output. The normal run has to succeed first, so the later status 1
// comes from the output and not from the input.
TEST(ReportOutput, UnwritableStandardOutputFailsEveryReport) {
  TempDir dir;
  mox_test::PackageMessage(mox_test::minimal_application()).write(dir / "app.pkg");
  mox_test::write_profile(
      dir / "p.prof",
      mox_test::ProfileBuilder().tile(0).sample(mox_test::compute_step("k"), 0, 10).build());
  mox_test::ElfBuilder object;
  object.symbol("main", static_cast<std::uint16_t>(object.code(".text", mox_test::Bytes(8, 0))), 0);
  const auto bytes = object.build();
  mox_test::write_file(dir / "k.o", std::string(bytes.begin(), bytes.end()));
  std::filesystem::create_directory(dir / "src");

  const std::vector<std::vector<std::string>> commands = {
      {"package-inspect", (dir / "app.pkg").string()},
      {"kernel-build-id", (dir / "src").string()},
      {"object-inspect", (dir / "k.o").string()},
      {"profile-query", (dir / "p.prof").string()},
      {"profile-query", (dir / "p.prof").string(), "--json"},
      {"profile-inspect", (dir / "p.prof").string()},
      {"--version"},
  };
  for (const auto& command : commands) {
    // ASSERT stops the test here, since the two checks below mean nothing for a command that
    // already fails.
    ASSERT_EQ(run_cli(command).status, 0) << command.front();

    mox_test::CliOptions full;
    // Linux lets /dev/full be opened but fails each write with ENOSPC, error 28.
    full.stdout_path = "/dev/full";
    const auto on_full = run_cli(command, full);
    EXPECT_EQ(on_full.status, 1) << command.front();
    EXPECT_EQ(on_full.err, "Error: No space left on device (os error 28)\n") << command.front();

    mox_test::CliOptions closed;
    // Here there is no descriptor to write to, which gives EBADF, error 9, instead.
    closed.stdout_closed = true;
    const auto on_closed = run_cli(command, closed);
    EXPECT_EQ(on_closed.status, 1) << command.front();
    EXPECT_EQ(on_closed.err, "Error: Bad file descriptor (os error 9)\n") << command.front();
  }
}

}  // namespace
