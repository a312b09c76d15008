// kernel-build-id, kernel-compile, object-inspect and object-link through the real binary.
#include <elf.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "elf_builder.hpp"
#include "run_cli.hpp"

namespace {

namespace fs = std::filesystem;
using mox_test::Bytes;
using mox_test::CliOptions;
using mox_test::ElfBuilder;
using mox_test::read_text;
using mox_test::run_cli;
using mox_test::TempDir;

// The SDK folder in the build tree, handed to the binary through --sdk or through the environment.
// It must have been built before the KernelCompile tests can pass.
const fs::path kStandInSdk = fs::path(MOX_BINARY_DIR) / "tools" / "sdk";

// Builds the string from a range, not from a C string, because object files contain zero bytes
// that would end the text early.
void write_bytes(const fs::path& path, const Bytes& bytes) {
  mox_test::write_file(path, std::string(bytes.begin(), bytes.end()));
}

// ELF symbols hold their section number in 16 bits. A larger number would be cut without notice,
// but the objects built here have only a few sections.
std::uint16_t index(std::size_t section) { return static_cast<std::uint16_t>(section); }

// main in .text (8 bytes) with a type-4 relocation against the undefined symbol `x`.
Bytes object_using_x() {
  ElfBuilder object;
  const auto text = object.code(".text", Bytes(8, 0));
  object.symbol("main", index(text), 0);
  object.rela(text, 4, 4, object.undefined("x"), 0);
  return object.build();
}

// The whole text is compared, so the indentation and the order of the sections count as well.
// `main` and `x` must land in separate lists, because one has a section and the other is only
// referred to.
TEST(ObjectInspect, PrintsTheSummaryAsJson) {
  TempDir dir;
  write_bytes(dir / "k.o", object_using_x());
  const auto result = run_cli({"object-inspect", (dir / "k.o").string()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "{\n  \"architecture\": \"Vastor\",\n  \"sections\": [\n    \".text\",\n"
            "    \".symtab\",\n    \".strtab\",\n    \".rela.text\",\n    \".shstrtab\"\n  ],\n"
            "  \"defined_symbols\": [\n    \"main\"\n  ],\n  \"undefined_symbols\": [\n"
            "    \"x\"\n  ],\n  \"relocation_types\": [\n    4\n  ]\n}\n");
  EXPECT_EQ(result.err, "");
}

TEST(ObjectInspect, ReportsHeaderAndReadFailures) {
  TempDir dir;
  // Machine 62 is x86-64 in the ELF standard and comes back as 0x3e in the message, the same
  // number in hexadecimal.
  write_bytes(dir / "x86.o", ElfBuilder().machine(62).build());
  auto result = run_cli({"object-inspect", (dir / "x86.o").string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: link error: ELF machine 0x3e is not Vastor\n");

  result = run_cli({"object-inspect", (dir / "absent.o").string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: read " + (dir / "absent.o").string() +
                            "\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST(ObjectLink, WritesTheImageAndReportsWithTheFixedBase) {
  TempDir dir;
  write_bytes(dir / "k.o", object_using_x());
  // `x` is given twice, once in decimal and once in hexadecimal, and the later value 2 is the one
  // that ends up in the image.
  const auto result =
      run_cli({"object-link", (dir / "k.o").string(), "-o", (dir / "image.bin").string(), "--entry",
               "main", "--base", "0x50000", "--symbol", "x=1", "--symbol", "x=0x2"});
  EXPECT_EQ(result.status, 0) << result.err;
  // --base moves the entry to 0x50000, but the reported base stays at 0x4c000. The two symbols are
  // `main` and `x`.
  EXPECT_EQ(result.out, "base=0x4c000 entry=0x50000 bytes=8 symbols=2\n");
  // The relocation sits at offset 4, so the first four bytes stay zero and the value 2 follows
  // with its low byte first. The length 8 is passed because the text begins with a zero byte and
  // would otherwise be taken as empty.
  EXPECT_EQ(read_text(dir / "image.bin"), std::string("\0\0\0\0\x02\0\0\0", 8));
}

TEST(ObjectLink, LogsItsStepsAtDebug) {
  TempDir dir;
  write_bytes(dir / "k.o", object_using_x());
  CliOptions options;
  // NO_COLOR keeps colour codes out of the log, which would break up the lines matched below.
  options.environment = {{"MOX_LOG", "debug"}, {"NO_COLOR", "1"}};
  const auto result = run_cli({"object-link", (dir / "k.o").string(), "-o",
                               (dir / "image.bin").string(), "--entry", "main", "--symbol", "x=7"},
                              options);
  EXPECT_EQ(result.status, 0) << result.err;
  // The region is printed in decimal: 311296 is 0x4c000, the relocation base, and 524288 is
  // 0x80000. Without --base the entry is that same 0x4c000, as `main` is at the start of its
  // section.
  EXPECT_NE(result.out.find(" DEBUG linking tile image objects=1 relocation_base=0x4c000 "
                            "regions=[(311296, 524288)] entry=main\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find(" DEBUG retained reachable sections sections=1\n"), std::string::npos);
  EXPECT_NE(result.out.find(" DEBUG resolved linked symbols symbols="), std::string::npos);
  EXPECT_NE(result.out.find(" DEBUG tile image linked bytes=8 symbols=2 entry=0x4c000\n"),
            std::string::npos);
}

TEST(ObjectLink, FailuresLeaveTheOutputAlone) {
  TempDir dir;
  write_bytes(dir / "k.o", object_using_x());
  // Known content at the output path, so the check after the two failures can tell an untouched
  // file from one that was emptied or replaced.
  mox_test::write_file(dir / "image.bin", "previous");

  // Unreadable second object: context names it, cause is the system's text.
  auto result = run_cli({"object-link", (dir / "k.o").string(), (dir / "missing.o").string(), "-o",
                         (dir / "image.bin").string(), "--entry", "main"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: read " + (dir / "missing.o").string() +
                            "\n\nCaused by:\n    No such file or directory (os error 2)\n");

  // Link failure: x is undefined.
  result = run_cli({"object-link", (dir / "k.o").string(), "-o", (dir / "image.bin").string(),
                    "--entry", "main"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: link error: undefined symbol x\n");
  EXPECT_EQ(read_text(dir / "image.bin"), "previous");

  // The same undefined symbol again, now with an output path that doesn't exist yet: a failed link
  // must not create it.
  result = run_cli(
      {"object-link", (dir / "k.o").string(), "-o", (dir / "new.bin").string(), "--entry", "main"});
  EXPECT_FALSE(fs::exists(dir / "new.bin"));
  std::size_t leftovers = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++leftovers;
  EXPECT_EQ(leftovers, 2u);  // k.o and image.bin: no temporary files left behind
}

class KernelCompile : public testing::Test {
 protected:
  TempDir dir_;
  CliOptions options_;
  // The cache is placed in the test's own folder. googletest makes a new fixture for each test, so
  // each starts with an empty cache and the first compile really runs the tool. The debug level is
  // needed for the line that reports a cache hit.
  void SetUp() override {
    options_.environment = {
        {"MOX_KERNEL_CACHE", (dir_ / "cache").string()}, {"MOX_LOG", "debug"}, {"NO_COLOR", "1"}};
  }
  // Passes the SDK by option each time; a test of another way to find it has to call run_cli
  // itself. `extra` goes at the end, after the source and SDK.
  mox_test::CliResult compile(const std::string& source, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"kernel-compile", (dir_ / source).string(), "--sdk",
                                  kStandInSdk.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_cli(args, options_);
  }
};

// Report lines of a run, without log lines.
std::string report(const std::string& out) {
  std::string lines;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    // A log line is known by the "Z " that ends its UTC timestamp. A report line containing those
    // two characters would be dropped as well, so sources and paths in these tests should avoid
    // them.
    if (line.find("Z ") == std::string::npos) lines += line + "\n";
    at = end + 1;
  }
  return lines;
}

TEST_F(KernelCompile, CompilesThenHitsTheCache) {
  mox_test::write_file(dir_ / "kern.cpp", "int buf[2];\nvoid main() { buf; }\n");
  const auto first = compile("kern.cpp");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find(" INFO compiling kernel source=" + (dir_ / "kern.cpp").string() +
                           " name=kern target=mox21\n"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find(" INFO kernel artifact created object="), std::string::npos);

  const std::string lines = report(first.out);
  const std::string prefix = "object=" + (dir_ / "cache").string() + "/";
  ASSERT_EQ(lines.substr(0, prefix.size()), prefix) << lines;
  // The entry's folder name is the 64 characters after the cache path. It is read from the output,
  // as the test can't know it beforehand.
  const std::string key = lines.substr(prefix.size(), 64);
  const fs::path entry = dir_ / "cache" / key;
  // The digest is copied from the output too, so this checks its place and its length of 64, not
  // its value. The 7 skips the text "sha256=".
  EXPECT_EQ(lines, "object=" + (entry / "kernel.o").string() +
                       "\nmetadata=" + (entry / "kernel.json").string() +
                       "\nsha256=" + lines.substr(lines.find("sha256=") + 7, 64) +
                       "\ndefined=buf,main\nrelocations=[3]\n");
  EXPECT_TRUE(fs::is_regular_file(entry / "kernel.gp"));

  // Only the name changes, and the run must still hit the cache: the name is not part of what
  // identifies an artifact. The report has to be the same as before, paths included.
  const auto second = compile("kern.cpp", {"--name", "renamed"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find(" DEBUG using cached kernel artifact source=" +
                            (dir_ / "kern.cpp").string() + " name=renamed\n"),
            std::string::npos)
      << second.out;
  EXPECT_EQ(second.out.find("compiling kernel"), std::string::npos);
  EXPECT_EQ(report(second.out), lines);
}

TEST_F(KernelCompile, NameDefaultsToTheFileStem) {
  // Just the last extension is taken off, so archive.tar.cpp gives archive.tar, and a file without
  // one keeps its whole name.
  for (const auto& [file, name] : std::vector<std::pair<std::string, std::string>>{
           {"archive.tar.cpp", "archive.tar"}, {"kern", "kern"}}) {
    // The file name is written into the source to make the two contents differ. If the second run
    // hit the cache, it would log no "target=" line and the match below would fail.
    mox_test::write_file(dir_ / file, "void main() {}\n// " + file + "\n");
    const auto result = compile(file);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find(" name=" + name + " target=mox21\n"), std::string::npos)
        << result.out;
  }
}

TEST_F(KernelCompile, SdkFromTheEnvironmentAndFlagsAfterDashes) {
  mox_test::write_file(dir_ / "kern.cpp", "void main() {}\n");
  options_.environment["BRENLO_SDK_ENABLED"] = kStandInSdk.string();
  // Doesn't use compile(), which would add --sdk and hide whether the environment variable works.
  // What follows the dashes goes to the compiler.
  const auto result =
      run_cli({"kernel-compile", (dir_ / "kern.cpp").string(), "--", "-O0", "-DN=4"}, options_);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string lines = report(result.out);
  // Cuts out the path between "metadata=" and the next line; 9 is the length of that label.
  const fs::path metadata = lines.substr(lines.find("metadata=") + 9,
                                         lines.find("\nsha256") - lines.find("metadata=") - 9);
  // Matches both flags with the line break between them, so their order and their being next to
  // each other are checked too.
  EXPECT_NE(read_text(metadata).find("\"-O0\",\n    \"-DN=4\""), std::string::npos)
      << read_text(metadata);
}

TEST_F(KernelCompile, ToolFailuresAreReported) {
  mox_test::write_file(dir_ / "bad.cpp", "#error unsupported\n");
  auto result = compile("bad.cpp");
  EXPECT_EQ(result.status, 1);
  // The log is on at debug level, so the raw output needn't be empty. Only the report must be.
  EXPECT_EQ(report(result.out), "");
  EXPECT_EQ(
      result.err,
      "brnc: error: line 1: unsupported\nError: tool failed: brnc exited with exit status: 1\n");

  // Makes the tool die from a signal, which has to be reported by number and name instead of as an
  // exit status.
  mox_test::write_file(dir_ / "crash.cpp", "#pragma brnc crash\n");
  result = compile("crash.cpp");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: tool failed: brnc exited with signal: 9 (SIGKILL)\n");

  // The SDK folder is missing. bad.cpp would make brnc print its own error, so the exact text
  // below also shows that the tool was not run.
  result = run_cli(
      {"kernel-compile", (dir_ / "bad.cpp").string(), "--sdk", (dir_ / "none").string()}, options_);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "Error: I/O error: No such file or directory (os error 2)\n\nCaused by:\n"
            "    No such file or directory (os error 2)\n");
}

TEST(KernelBuildId, PrintsTheDigestLine) {
  TempDir dir;
  auto result = run_cli({"kernel-build-id", dir.path().string()});
  EXPECT_EQ(result.status, 0);
  // A folder with no files is valid input and has a fixed digest, not an error.
  EXPECT_EQ(result.out, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");

  mox_test::write_file(dir / "k.cpp", "void main() {}\n");
  result = run_cli({"kernel-build-id", dir.path().string()});
  EXPECT_EQ(result.status, 0);
  // 64 hexadecimal digits and a newline. For the folder with a source only the length and the
  // change of digest are checked.
  EXPECT_EQ(result.out.size(), 65u);
  EXPECT_NE(result.out, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");

  result = run_cli({"kernel-build-id", (dir / "absent").string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "Error: I/O error: No such file or directory (os error 2)\n\nCaused by:\n"
            "    No such file or directory (os error 2)\n");
}

}  // namespace
