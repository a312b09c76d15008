// load and host-run on hostile inputs: package layouts, endless or oversized input
// files, outputs that would replace inputs, and termination signals. Runs that could
// grow without bound run under an address-space limit and assert their peak.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mox_emulator/bootloader_elf.hpp>

#include "device_fixture.hpp"
#include "package_builder.hpp"
#include "run_cli.hpp"

namespace {

using mox_test::host_call;
using mox_test::run_cli;

// Needs a 64-bit type: the tests use 4 and 5 times this value, which don't fit in 32 bits.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// Loading needs the 40 MiB transport; everything else here is small.
constexpr std::uint64_t kAddressSpace = kGiB;
// 256 << 10 is 262144 KiB, or 256 MiB, a quarter of the address-space limit. It catches a run that
// takes far too much memory yet stays below that limit and would otherwise pass.
constexpr long kPeakRssKib = 256 << 10;

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A 64-tile application with pages 0 (command word), 1 and 2 and the given calls, its
// bootloader and configuration, in a fresh folder.
struct Files {
  // The attach order simply follows the page list, so a test that passes its own pages needn't
  // give one. The loop reads x.pages because `pages` has been moved from by then.
  explicit Files(std::vector<mox_package::HostCall> calls,
                 std::vector<mox_package::HostPage> pages = {{0, 64}, {1, 256}, {2, 256}}) {
    auto app = mox_test::loadable_application(64, 16);
    auto& x = app.host_exchange;
    x.startup_mark = 1;
    x.pages = std::move(pages);
    for (const auto& page : x.pages) x.attach_order.push_back(page.index);
    x.command_page = 0;
    x.command_offset = 0;
    x.calls = std::move(calls);
    mox_test::PackageMessage(app).write(dir / "app.pkg");
    mox_test::write_file(dir / "boot.elf", text_of(mox_emulator::sample_bootloader_elf()));
    mox_test::write_file(dir / "dev.cfg", text_of(mox_test::configuration_image()));
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  // Gives the positional files in the order the binary expects and puts `rest` after the device.
  // The device is the plain emulator here; tests that need another one spell out the arguments
  // themselves.
  std::vector<std::string> command(const std::string& subcommand, std::vector<std::string> rest,
                                   const std::string& package = "app.pkg",
                                   const std::string& bootloader = "boot.elf",
                                   const std::string& configuration = "dev.cfg") const {
    std::vector<std::string> args = {subcommand,          path(package), path(bootloader),
                                     path(configuration), "--device",    "emu:"};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }
  mox_test::TempDir dir;
};

// Returns a new object for each run, so a test can add standard input, environment or a signal
// without changing the next case.
mox_test::CliOptions capped() {
  mox_test::CliOptions options;
  options.address_space_limit = kAddressSpace;
  return options;
}

// The size of an output is the furthest end of its slices, and the gap is the part that no slice
// covers. A slice of 4 bytes at 4294967296 gives a size of 4294967300 with 4294967296 uncovered,
// far over the limit of 1048576, although only 4 bytes would ever be filled.
TEST(HostRunHostile, OutputGapsAreRefusedBeforeAnythingIsAllocated) {
  const std::uint64_t far = 4 * kGiB;
  struct Case {
    std::string what;
    mox_package::HostCall call;
    std::string error;
  };
  // The last case checks the overflow. Its offset is 2^64 - 2, and adding 4 would wrap round to 2,
  // which looks like a tiny output. The expected message has the size held at 2^64 - 1 instead and
  // the gap equal to the offset, so the call is still refused.
  const std::vector<Case> cases = {
      {"plain call, slice 4 GiB in", host_call("far", 1, 2, {}, {{2, 0, far, 4}}),
       "host call far output of 4294967300 bytes has 4294967296 bytes that no output slice "
       "covers; at most 1048576 are allowed"},
      {"streaming call, slice 4 GiB in",
       host_call("far", 1, 4, {{1, 0, 0, 8}, {1, 4, 8, 8}}, {{2, 0, far, 4}}, {2}, {1}),
       "host call far output of 4294967300 bytes has 4294967296 bytes that no output slice "
       "covers; at most 1048576 are allowed"},
      {"slice at 2^40", host_call("far", 1, 2, {}, {{2, 0, std::uint64_t{1} << 40, 4}}),
       "host call far output of 1099511627780 bytes has 1099511627776 bytes that no output "
       "slice covers; at most 1048576 are allowed"},
      {"wrapping offset", host_call("far", 1, 2, {}, {{2, 0, ~std::uint64_t{0} - 1, 4}}),
       "host call far output of 18446744073709551615 bytes has 18446744073709551614 bytes that "
       "no output slice covers; at most 1048576 are allowed"},
  };
  for (const auto& c : cases) {
    Files files({c.call});
    // Each input slice in the table is 8 bytes long and they follow one another, so the streaming
    // call gets 2 * 8 = 16 bytes and the plain ones get an empty file. A wrong size here could
    // bring up the input error in place of the one under test.
    const std::size_t inputs = c.call.inputs.size() * 8;
    mox_test::write_file(files.dir / "in.bin", std::string(inputs, 'x'));
    const auto result =
        run_cli(files.command("host-run", {"--input", "far=" + files.path("in.bin"), "--output",
                                           "far=" + files.path("out.bin"), "far"}),
                capped());
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_EQ(result.out, "") << c.what;
    EXPECT_EQ(result.err, "Error: invalid device data: " + c.error + "\n") << c.what;
    EXPECT_LT(result.peak_rss_kib, kPeakRssKib) << c.what;
    EXPECT_FALSE(std::filesystem::exists(files.dir / "out.bin")) << c.what;
  }
}

TEST(HostRunHostile, APageTheDeviceCannotAttachIsRefusedBeforeItIsPopulated) {
  // Page 1 is 5 GiB, five times the address space allowed to the process. No call uses it, but it
  // is in the attach order. Filling it first would run out of memory, so getting the proper
  // message shows that the size is checked before that.
  Files files({host_call("run", 1, 2, {}, {})}, {{0, 64}, {1, 5 * kGiB}});
  const auto result = run_cli(files.command("host-run", {"run"}), capped());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "Error: driver error: invalid device data: host buffer too large\n\nCaused by:\n"
            "    invalid device data: host buffer too large\n");
  EXPECT_LT(result.peak_rss_kib, kPeakRssKib);
}

TEST(HostRunHostile, EndlessInputsAreReadNoFurtherThanTheirFormatAllows) {
  Files files({host_call("run", 1, 2, {{1, 0, 0, 8}}, {})});
  // Despite its name this is a complete image with one register write. It serves as the base for
  // the stream that is too long, the one that is one byte short, and the exact one that must pass.
  std::string header = text_of(mox_test::configuration_image({{0x100, 1}}));
  const std::string bad_size =
      "Error: driver error: invalid device data: bad configuration image size\n\nCaused by:\n"
      "    invalid device data: bad configuration image size\n";
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string stdin_text;
    std::string error;
  };
  // The sources that never end would keep a reader busy for good if it read to the end of file, so
  // an error message shows that reading stopped at a bound: the call's 8 bytes or the bootloader's
  // 1048576. Zeros as configuration fail as no image at all, while the last two cases begin like a
  // valid image and fail on its size.
  const std::vector<Case> cases = {
      {"call input from /dev/zero", files.command("host-run", {"--input", "run=/dev/zero", "run"}),
       "", "Error: invalid device data: run expects 8 bytes\n"},
      {"call input from /dev/urandom",
       files.command("host-run", {"--input", "run=/dev/urandom", "run"}), "",
       "Error: invalid device data: run expects 8 bytes\n"},
      {"bootloader from /dev/zero",
       {"load", files.path("app.pkg"), "/dev/zero", files.path("dev.cfg"), "--device", "emu:"},
       "",
       "Error: driver error: invalid device data: bootloader file exceeds 1048576 bytes\n\n"
       "Caused by:\n    invalid device data: bootloader file exceeds 1048576 bytes\n"},
      {"configuration from /dev/zero",
       {"load", files.path("app.pkg"), files.path("boot.elf"), "/dev/zero", "--device", "emu:"},
       "",
       "Error: driver error: invalid device data: bad configuration image\n\nCaused by:\n"
       "    invalid device data: bad configuration image\n"},
      {"configuration stream longer than its count",
       {"load", files.path("app.pkg"), files.path("boot.elf"), "/dev/stdin", "--device", "emu:"},
       header + std::string(4096, '\x01'),
       bad_size},
      {"configuration stream shorter than its count",
       {"load", files.path("app.pkg"), files.path("boot.elf"), "/dev/stdin", "--device", "emu:"},
       header.substr(0, header.size() - 1),
       bad_size},
  };
  for (const auto& c : cases) {
    auto options = capped();
    options.stdin_text = c.stdin_text;
    const auto result = run_cli(c.args, options);
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_EQ(result.err, c.error) << c.what;
    EXPECT_LT(result.peak_rss_kib, kPeakRssKib) << c.what;
  }

  // Streams of the exact length pass.
  mox_test::CliOptions exact;
  // The same image without extra or missing bytes loads, which shows that the two stream failures
  // above come from the length alone.
  exact.stdin_text = header;
  const auto loaded = run_cli(
      {"load", files.path("app.pkg"), files.path("boot.elf"), "/dev/stdin", "--device", "emu:"},
      exact);
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(loaded.out, "tiles=64 load=PASS\n");
  // Eight characters, just what the call's single input slice takes.
  exact.stdin_text = "8 bytes!";
  const auto ran = run_cli(files.command("host-run", {"--input", "run=/dev/stdin", "run"}), exact);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "calls=1 hostRun=PASS\n");
}

// A FIFO in the folder; with `writer`, this process holds its write end open
// without writing, so the reader waits for data rather than for a writer.
struct Fifo {
  // Opening for reading and writing doesn't block on Linux, whereas opening a FIFO only for
  // writing would wait for a reader that hasn't started yet. O_CLOEXEC keeps the descriptor out of
  // programs this process executes, so the write end is held here alone.
  Fifo(const std::filesystem::path& path, bool writer) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    if (writer) fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~Fifo() {
    if (fd >= 0) ::close(fd);
  }
  // Stays -1 when there is no writer, which tells the destructor that there is nothing to close.
  int fd = -1;
};

TEST(HostRunHostile, ATerminationSignalEndsAWaitingRunThroughTheReleasePaths) {
  struct Case {
    std::string what;
    int signal;
    std::string name;
    bool fifo_writer;
  };
  // Each case waits at a different point: opening the FIFO with nobody at the other end, reading
  // from it while no data comes, and going through the phases of a call. The signals differ too,
  // and the error must name the one that was sent.
  const std::vector<Case> cases = {
      {"FIFO input without a writer", SIGTERM, "SIGTERM", false},
      {"FIFO input that stays silent", SIGINT, "SIGINT", true},
      {"endless phases", SIGHUP, "SIGHUP", false},
  };
  for (const auto& c : cases) {
    // The phase count 0xffffffff is 4294967295, so the second call can't finish before the signal
    // comes.
    Files files({host_call("run", 1, 2, {{1, 0, 0, 8}}, {{2, 0, 0, 4}}),
                 host_call("endless", 2, 0xffffffff, {}, {})});
    const Fifo fifo(files.dir / "in.fifo", c.fifo_writer);
    // The case's text selects the call here, so this literal has to change together with the table
    // entry.
    const bool endless = c.what == "endless phases";
    const std::string call = endless ? "endless" : "run";
    auto options = capped();
    // The signal is held back until a given log line appears, and those lines need the info level.
    // Without it the trigger would not show up in the output.
    options.environment = {{"MOX_LOG", "info"}};
    options.signal = c.signal;
    // The line to wait for depends on the case: the endless call must have been invoked, while for
    // the FIFO cases a started session is enough, as the input is what holds them up.
    options.signal_after_output =
        endless ? "invoking host exchange call call=endless" : "host exchange session started";
    const auto result =
        run_cli(files.command("host-run", {"--input", "run=" + files.path("in.fifo"), "--output",
                                           call + "=" + files.path("out.bin"), call}),
                options);
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_EQ(result.err, "Error: interrupted by signal " + c.name + "\n") << c.what;
    EXPECT_EQ(result.out.find("hostRun=PASS"), std::string::npos) << c.what;
    EXPECT_EQ(result.out.find("command completed"), std::string::npos) << c.what;
    EXPECT_FALSE(std::filesystem::exists(files.dir / "out.bin")) << c.what;
    // The four entries are app.pkg, boot.elf, dev.cfg and in.fifo. A fifth would be something the
    // interrupted run left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(files.dir.path()), {}), 4)
        << c.what << ": no temporary file left";
  }
}

TEST(HostRunHostile, AnOutputThatWouldReplaceAnInputIsRefusedBeforeTheDeviceIsOpened) {
  Files files({host_call("run", 1, 2, {{1, 0, 0, 8}}, {{2, 0, 0, 4}}),
               host_call("other", 2, 2, {{1, 0, 0, 8}}, {})});
  mox_test::write_file(files.dir / "in.bin", "8 bytes!");
  // Both links have names that differ from the files they lead to, so comparing path text would
  // miss them. The check has to tell that two paths are the same file.
  std::filesystem::create_symlink(files.path("app.pkg"), files.dir / "link.pkg");
  std::filesystem::create_hard_link(files.path("in.bin"), files.dir / "hard.bin");
  const std::string package = mox_test::read_text(files.dir / "app.pkg");
  struct Case {
    std::string output;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"app.pkg", "the package"},
      {"link.pkg", "the package"},
      {"boot.elf", "the bootloader"},
      {"dev.cfg", "the configuration"},
      {"in.bin", "the input of call \"run\""},
      {"hard.bin", "the input of call \"run\""},
  };
  for (const auto& c : cases) {
    // The device path doesn't exist, so a run that got as far as opening it would fail with the
    // open error. Seeing the refusal instead proves the order of the two steps.
    const auto result =
        run_cli({"host-run", files.path("app.pkg"), files.path("boot.elf"), files.path("dev.cfg"),
                 "--device", "/nonexistent/mox0", "--input", "run=" + files.path("in.bin"),
                 "--output", "run=" + files.path(c.output), "run"});
    EXPECT_EQ(result.status, 1) << c.output;
    EXPECT_EQ(result.err,
              "Error: --output run=" + files.path(c.output) + " would replace " + c.what + "\n")
        << c.output;
  }
  // The input of a later call is refused as well; outputs and inputs of names that are
  // not called are never written or read.
  const auto later =
      run_cli({"host-run", files.path("app.pkg"), files.path("boot.elf"), files.path("dev.cfg"),
               "--device", "/nonexistent/mox0", "--input", "run=" + files.path("in.bin"), "--input",
               "other=" + files.path("in.bin"), "--output", "run=" + files.path("out.bin"),
               "--output", "other=" + files.path("in.bin"), "run", "other"});
  // in.bin is the input of both calls, and the message names `run`, the first of them. So an
  // output is checked against the inputs of the other calls as well as its own.
  EXPECT_EQ(later.err, "Error: --output other=" + files.path("in.bin") +
                           " would replace the input of call \"run\"\n");
  const auto unused =
      run_cli({"host-run", files.path("app.pkg"), files.path("boot.elf"), files.path("dev.cfg"),
               "--device", "/nonexistent/mox0", "--input", "run=" + files.path("in.bin"),
               "--output", "unused=" + files.path("in.bin"), "run"});
  // Here the run gets past the output check and fails only at the device, as no call named
  // `unused` is listed. The match is on the start of the text, since rfind with position 0 can
  // only match there.
  EXPECT_EQ(unused.err.rfind("Error: driver error: open MOX device: ", 0), 0u) << unused.err;
  // Compared after all the runs above, so a single one that wrote through a path or link would
  // show up here.
  EXPECT_EQ(mox_test::read_text(files.dir / "in.bin"), "8 bytes!");
  EXPECT_EQ(mox_test::read_text(files.dir / "app.pkg"), package);
}

}  // namespace
