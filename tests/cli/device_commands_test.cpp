// device-probe, load and host-run on the emulated device, through the real binary.
#include <gtest/gtest.h>

#include <mox_emulator/bootloader_elf.hpp>
#include <mox_emulator/program.hpp>

#include "device_fixture.hpp"
#include "package_builder.hpp"
#include "run_cli.hpp"

namespace {

using mox_test::host_call;
using mox_test::read_text;
using mox_test::run_cli;

// Copies byte for byte, zero bytes included, so binary images can go through write_file and call
// outputs can be compared with what read_text returns.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A 128-tile application with a plain call `run`, a streaming call `stream`, a call
// `quiet` without output, and the emulated program; its files in a fresh folder.
struct Files {
  // The order matters: the calls are filled in first, then embed_program works on the application,
  // and only then is the package written, so the file and the `app` member that expected() reads
  // describe the same program.
  Files() {
    app = mox_test::loadable_application(128, 48);
    auto& x = app.host_exchange;
    x.startup_mark = 3;
    x.pages = {{0, 64}, {1, 256}};
    x.attach_order = {0, 1};
    x.command_page = 0;
    x.command_offset = 0;
    // The third argument is the number of phases, which is why a stuck `run` reports phase 1/2. In
    // a slice the last two numbers are the offset in the call's data and the length, so `run`
    // takes 8 bytes and gives 12, and `stream` takes 16: 0 to 8 and 8 to 16. Test inputs have to
    // match these sizes.
    x.calls = {host_call("run", 1, 2, {{1, 0, 0, 8}}, {{1, 64, 0, 12}}),
               host_call("stream", 2, 6, {{1, 0, 0, 8}, {1, 4, 8, 8}}, {{1, 0, 0, 8}}, {1, 2}, {1}),
               host_call("quiet", 3, 1, {}, {})};
    mox_test::embed_program(app);
    mox_test::PackageMessage(app).write(dir / "app.pkg");
    const auto boot = mox_emulator::sample_bootloader_elf();
    mox_test::write_file(dir / "boot.elf", text_of(boot));
    // The captured write puts 9 in 0x302c, the register that also takes the final mark. The value
    // differs from the marks used in the load tests, so a trace shows which of the two writes
    // reached the device.
    mox_test::write_file(dir / "dev.cfg", text_of(mox_test::configuration_image({{0x302c, 9}})));
  }
  // The order of the positional arguments is package, bootloader, configuration. `rest` goes last,
  // so a test can add options and then the names of the calls to run.
  std::vector<std::string> command(const std::string& subcommand, const std::string& device,
                                   std::vector<std::string> rest = {}) const {
    std::vector<std::string> args = {subcommand,      path("app.pkg"), path("boot.elf"),
                                     path("dev.cfg"), "--device",      device};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  // Computes the output in the test process with the emulator's own program, to compare with what
  // the binary wrote. `call` is the position in x.calls, from 0, and not the number given to
  // host_call: `run` is 0 here and 1 there. A position past the end throws.
  std::string expected(std::size_t call, const std::string& input) const {
    const auto program = mox_emulator::program_for(app);
    const std::vector<std::uint8_t> bytes(input.begin(), input.end());
    return text_of(mox_emulator::call_output(program.calls.at(call), bytes));
  }

  mox_test::TempDir dir;
  mox_package::Application app;
};

TEST(DeviceProbe, PassesOnTheEmulatedDeviceAndReportsOpenFailures) {
  auto ok = run_cli({"device-probe", "--device", "emu:"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "deviceProbe=PASS\n");

  // The cause is printed twice by design of the chain: once inside the top message and once under
  // "Caused by". Standard output stays empty, so a script that reads it sees no result line on
  // failure.
  auto missing = run_cli({"device-probe", "--device", "/nonexistent/mox0"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "Error: open MOX device: No such file or directory (os error 2)\n\nCaused by:\n"
            "    No such file or directory (os error 2)\n");

  // The text after `emu:` sets options of the emulated device. This one changes a reply so that
  // opening gets past the path but fails on the reset check, and the error then has no cause
  // section.
  auto refused = run_cli({"device-probe", "--device", "emu:mailbox-reply=0x1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: invalid device data: unexpected MCU reset response\n");

  // Only the option's name is looked for, which leaves the wording of the message free to change.
  auto unknown = run_cli({"device-probe", "--device", "emu:speed=9"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("speed"), std::string::npos) << unknown.err;
}

// The 128 tiles are loaded in batches of 64, so there are 128 / 64 = 2 batches, and 2 is the mark
// stored when no --final-mark is given.
TEST(Load, LoadsEveryTileAndSendsTheFinalMark) {
  Files files;
  // The emulator writes its register stores to the trace file, which is read once the process has
  // ended. This is how the test sees device traffic that the command itself doesn't print.
  auto loaded = run_cli(files.command("load", "emu:trace=" + files.path("trace")));
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(loaded.out, "tiles=128 load=PASS\n");
  const auto trace = read_text(files.dir / "trace");
  // --final-mark 0: the batch count, 2.
  EXPECT_NE(trace.find("store 0x302c 0x2\n"), std::string::npos);
  EXPECT_EQ(trace.find("store 0x302c 0x9\n"), std::string::npos)
      << "captured HSP writes are skipped";

  // A second trace file keeps the stores of the first run out of this check.
  auto marked =
      run_cli(files.command("load", "emu:trace=" + files.path("trace2"), {"--final-mark", "7"}));
  EXPECT_EQ(marked.status, 0) << marked.err;
  EXPECT_NE(read_text(files.dir / "trace2").find("store 0x302c 0x7\n"), std::string::npos);
}

TEST(Load, FailuresPrintTheChainAndNoReport) {
  Files files;
  // After handing over a batch the loader waits for 0x302c to go back to 0. With this option it
  // stays at 1 for batch 1, so the wait times out and the load stops there.
  auto stuck = run_cli(files.command("load", "emu:stuck-mark=1"));
  EXPECT_EQ(stuck.status, 1);
  EXPECT_EQ(stuck.out, "");
  EXPECT_EQ(stuck.err,
            "Error: driver error: device timeout: bootloader batch 1: device timeout: HSP register "
            "0x302c: expected 0, observed 1\n\nCaused by:\n    device timeout: bootloader batch 1: "
            "device timeout: HSP register 0x302c: expected 0, observed 1\n");

  // Replaces the good configuration in the same folder, so any run that needs a valid one has to
  // come before this line.
  mox_test::write_file(files.dir / "dev.cfg", "MOXCFG1");
  auto bad = run_cli(files.command("load", "emu:"));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "Error: driver error: invalid device data: bad configuration image\n\nCaused by:\n"
            "    invalid device data: bad configuration image\n");
}

TEST(HostRun, RunsCallsInOrderAndWritesTheirOutputs) {
  Files files;
  // Exactly the 8 bytes that `run` expects; other.bin has the same length, so only the content can
  // show which file was used.
  const std::string input = "ABCDEFGH";
  mox_test::write_file(files.dir / "in.bin", input);
  mox_test::write_file(files.dir / "other.bin", "12345678");
  const std::string stream_input = "streamed bytes!!";
  mox_test::write_file(files.dir / "s.bin", stream_input);
  // `run` has two --input options and the later one counts: the output must match in.bin, not
  // other.bin. `unused` names a file that doesn't exist, which is harmless because no call of that
  // name is run. Options may come in mixed order, but the calls run in the order listed at the
  // end.
  auto result = run_cli(files.command(
      "host-run", "emu:",
      {"--input", "run=" + files.path("other.bin"), "--input", "run=" + files.path("in.bin"),
       "--input", "unused=" + files.path("missing.bin"), "--output", "run=" + files.path("out.bin"),
       "--input", "stream=" + files.path("s.bin"), "--output", "stream=" + files.path("s.out"),
       "--output", "quiet=" + files.path("quiet.out"), "run", "stream", "quiet"}));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "calls=3 hostRun=PASS\n");
  EXPECT_EQ(read_text(files.dir / "out.bin"), files.expected(0, input));
  EXPECT_EQ(read_text(files.dir / "s.out"), files.expected(1, stream_input));
  // Existence is checked apart from the content, so an empty file can't be confused with no file.
  // A call without output still creates the file it was given.
  EXPECT_TRUE(std::filesystem::exists(files.dir / "quiet.out"));
  EXPECT_EQ(read_text(files.dir / "quiet.out"), "");
}

TEST(HostRun, OutputWithoutAnOutputPairFailsAfterEarlierCallsWereWritten) {
  Files files;
  mox_test::write_file(files.dir / "in.bin", "ABCDEFGH");
  mox_test::write_file(files.dir / "stream.in", "0123456789abcdef");
  // `run` comes last and is the one without an --output pair. Since `stream` and `quiet` ran
  // before it, their files show that the missing pair ends the session only when `run` has
  // produced its bytes.
  auto result = run_cli(files.command(
      "host-run", "emu:",
      {"--input", "run=" + files.path("in.bin"), "--input", "stream=" + files.path("stream.in"),
       "--output", "stream=" + files.path("stream.out"), "--output",
       "quiet=" + files.path("unused.out"), "stream", "quiet", "run"}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: call \"run\" produced output without --output run=PATH\n");
  // The calls before the failing one wrote their outputs, an empty one included.
  EXPECT_EQ(read_text(files.dir / "stream.out"), files.expected(1, "0123456789abcdef"));
  EXPECT_EQ(read_text(files.dir / "unused.out"), "");
}

TEST(HostRun, LaterCallFailureKeepsEarlierOutputs) {
  Files files;
  mox_test::write_file(files.dir / "in.bin", "ABCDEFGH");
  // The unknown name stands between two valid ones. The finished out.bin shows that the first
  // `run` was carried out and written before the name was refused.
  auto result = run_cli(files.command("host-run", "emu:",
                                      {"--input", "run=" + files.path("in.bin"), "--output",
                                       "run=" + files.path("out.bin"), "run", "missing", "run"}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: invalid device data: unknown host call missing\n");
  EXPECT_EQ(read_text(files.dir / "out.bin"), files.expected(0, "ABCDEFGH"));

  // Without an --input option the call gets no bytes at all, and the size check refuses that: 0 is
  // not 8.
  auto short_input = run_cli(files.command("host-run", "emu:", {"run"}));
  EXPECT_EQ(short_input.status, 1);
  EXPECT_EQ(short_input.err, "Error: invalid device data: run expects 8 bytes\n");

  // The output gets a new name because out.bin is already there from the first run and would hide
  // a wrongly created file.
  auto stuck = run_cli(files.command("host-run", "emu:stuck-sync=3",
                                     {"--input", "run=" + files.path("in.bin"), "--output",
                                      "run=" + files.path("out2.bin"), "run"}));
  EXPECT_EQ(stuck.status, 1);
  EXPECT_EQ(stuck.err,
            "Error: device timeout: host call run phase 1/2: device timeout: HSP register 0x3030: "
            "expected 0, observed 1\n");
  EXPECT_FALSE(std::filesystem::exists(files.dir / "out2.bin"));
}

TEST(HostRun, RepeatedCallReplacesItsOutput) {
  Files files;
  mox_test::write_file(files.dir / "in.bin", "ABCDEFGH");
  // The old text has 42 characters and the output of `run` has 12. If the file were overwritten
  // without being cut, 30 old characters would remain at its end; if the second call appended,
  // there would be 24 bytes. Either would fail the comparison below.
  mox_test::write_file(files.dir / "out.bin", "old content that is longer than the output");
  auto result = run_cli(files.command("host-run", "emu:",
                                      {"--input", "run=" + files.path("in.bin"), "--output",
                                       "run=" + files.path("out.bin"), "run", "run"}));
  EXPECT_EQ(result.status, 0) << result.err;
  // The count is of calls made, so the same name listed twice counts as two.
  EXPECT_EQ(result.out, "calls=2 hostRun=PASS\n");
  EXPECT_EQ(read_text(files.dir / "out.bin"), files.expected(0, "ABCDEFGH"));
}

TEST(Load, ShowsProgressOnATerminalOnly) {
  Files files;
  mox_test::CliOptions terminal;
  // With this option the progress and the error text are both looked for in `out`, while the piped
  // run below keeps the two streams apart.
  terminal.terminal = true;
  auto shown = run_cli(files.command("load", "emu:"), terminal);
  EXPECT_EQ(shown.status, 0) << shown.out;
  EXPECT_NE(shown.out.find("batch 2/2, 128/128 tiles"), std::string::npos) << shown.out;
  auto piped = run_cli(files.command("load", "emu:"));
  EXPECT_EQ(piped.err, "");
  // A load that fails after a batch ends the progress line before its error.
  auto failed = run_cli(files.command("load", "emu:stuck-mark=1"), terminal);
  EXPECT_EQ(failed.status, 1);
  // The timeout hits after the first 64 tiles were handed over, so the progress line stops at
  // batch 1 of 2. It ends in \r\n because a terminal turns a newline into that pair; matching it
  // shows that the error starts on a line of its own.
  EXPECT_NE(
      failed.out.find("batch 1/2, 64/128 tiles handed over\r\nError: driver error: device timeout: "
                      "bootloader batch 1"),
      std::string::npos)
      << failed.out;
}

TEST(Load, EmulatorOutputsThatCannotBeWrittenFailTheRun) {
  Files files;
  mox_test::write_file(files.dir / "a-file", "x");
  // Three ways to fail after a valid device name: a device file that refuses each write for lack
  // of space, a regular file where a folder is needed, and a place under /proc where no folder can
  // be made. The folder cases match only the start of the message, leaving the system's reason
  // open.
  const std::pair<std::string, std::string> cases[] = {
      {"emu:trace=/dev/full", "write device trace: No space left on device (os error 28)"},
      {"emu:images=" + files.path("a-file"), "create emulated tile image folder: "},
      {"emu:images=/proc/mox-images", "create emulated tile image folder: "},
  };
  for (const auto& [device, message] : cases) {
    auto result = run_cli(files.command("load", device));
    EXPECT_EQ(result.status, 1) << device;
    // The load must not report PASS when the emulator's files could not be saved, even though the
    // tiles themselves may have been accepted.
    EXPECT_EQ(result.out, "") << device;
    EXPECT_NE(result.err.find(message), std::string::npos) << device << ": " << result.err;
  }
}

}  // namespace

namespace {

// The sample application from the generator, loaded and run, its profiled call's
// output turned into a profile report: the whole chain with no hardware.
TEST(HostRun, SampleApplicationEndToEnd) {
  mox_test::TempDir dir;
  auto path = [&](const std::string& name) { return (dir / name).string(); };
  const auto generator = std::filesystem::path(MOX_BINARY_DIR) / "bin" / "mox-sample-package";
  // The generator makes the package, bootloader, configuration and run files that the later steps
  // read, so a failure ends the test here instead of causing a row of misleading ones.
  ASSERT_EQ(
      std::system((generator.string() + " " + path("app.pkg") + " --tiles 64 --bootloader " +
                   path("boot.elf") + " --config " + path("dev.cfg") + " --runs " + path("runs"))
                      .c_str()),
      0);
  std::vector<std::string> args = {"host-run",      path("app.pkg"), path("boot.elf"),
                                   path("dev.cfg"), "--device",      "emu:"};
  // Each call gets its own input and output pair. The names to run are added after this loop, in
  // the same order.
  for (const std::string call : {"infer", "stream", "profile"}) {
    args.insert(args.end(), {"--input", call + "=" + path("runs/" + call + ".in"), "--output",
                             call + "=" + path(call + ".out")});
  }
  args.insert(args.end(), {"infer", "stream", "profile"});
  auto run = run_cli(args);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "calls=3 hostRun=PASS\n");
  for (const std::string call : {"infer", "stream", "profile"}) {
    EXPECT_EQ(read_text(dir / (call + ".out")), read_text(dir / "runs" / (call + ".expected")))
        << call;
  }
  // Takes the raw output file that the `profile` call just wrote, together with the package it
  // came from, so it depends on the host run above having passed.
  auto extract =
      run_cli({"profile-extract", path("app.pkg"), path("profile.out"), "-o", path("p.pb")});
  ASSERT_EQ(extract.status, 0) << extract.err;
  auto inspect = run_cli({"profile-inspect", path("p.pb")});
  ASSERT_EQ(inspect.status, 0) << inspect.err;
  // The value goes back to --tiles 64 given to the generator. The spaces around it stop a longer
  // number such as 640 from matching.
  EXPECT_NE(inspect.out.find(" tiles=64 "), std::string::npos) << inspect.out;
}

}  // namespace
