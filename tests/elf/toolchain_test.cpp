/*
 * Runs the kernel toolchain wrapper and its on-disk cache against an SDK made of shell scripts
 * that log each call before handing it to the real test tools. The fixture points the cache
 * variable at a temporary directory, so a test can tell a rebuild from a reuse by the number of
 * logged runs: a full build takes three. Other tests rebuild the cache key by hand from its hashed
 * parts, and the last ones cover the choice of cache directory and the running of child processes.
 * Environment changes are undone by scoped objects.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <mox_elf/elf_error.hpp>
#include <mox_elf/kernel_cache.hpp>
#include <mox_elf/process.hpp>
#include <mox_elf/toolchain.hpp>
#include <optional>

#include "run_cli.hpp"

namespace {

namespace fs = std::filesystem;
using mox_elf::ElfError;
using mox_elf::Toolchain;
using mox_test::read_text;
using mox_test::TempDir;
using mox_test::write_file;

// Tools from the build tree; they must be built before these tests run, because the wrapper
// scripts exec them.
const fs::path kStandInSdk = fs::path(MOX_BINARY_DIR) / "tools" / "sdk";

// Sets an environment variable (or removes it) for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied before the change, since setenv and unsetenv may invalidate the
  // pointer that getenv returned.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Guards for the same variable can be nested: they are destroyed in reverse order, so each one
  // puts back the value it found.
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer and used again in the destructor, so the name must outlive the object;
  // string literals do.
  const char* name_;
  // Empty when the variable was not set at all, in which case the destructor removes it.
  std::optional<std::string> previous_;
};

// An SDK whose tools log their arguments, one line per run, then run the stand-in.
// While the file `failing_metadata()` exists, "brn-objdump metadata" writes part of its
// output and fails (the tools' identity, and so the cache key, stays the same).
class RecordingSdk {
 public:
  // Writes one shell script per tool into bin. The log line comes first, so a run that is made to
  // fail is still counted. "$*" joins the arguments with spaces for the log, while "$@" passes
  // them on unchanged, and exec lets the tool's exit status reach the caller.
  RecordingSdk() {
    fs::create_directories(dir_.path() / "bin");
    for (const char* tool : {"brnc", "brn-objdump"}) {
      const fs::path wrapper = dir_.path() / "bin" / tool;
      write_file(wrapper, "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> '" + log().string() +
                              "'\nif [ \"$1\" = metadata ] && [ -e '" +
                              failing_metadata().string() +
                              "' ]; then echo '{\"part'; exit 3; fi\nexec '" +
                              (kStandInSdk / "bin" / tool).string() + "' \"$@\"\n");
      // The scripts need the execute bit to be started as programs.
      fs::permissions(wrapper, fs::perms::owner_all);
    }
  }
  const fs::path& path() const { return dir_.path(); }
  fs::path log() const { return dir_.path() / "runs.log"; }
  fs::path failing_metadata() const { return dir_.path() / "failing-metadata"; }
  // The log appears with the first tool run, so before that there is nothing to read.
  std::string runs() const { return fs::exists(log()) ? read_text(log()) : ""; }
  // Counts line ends, which equals the number of runs as long as no argument contains a newline.
  long run_count() const {
    const std::string text = runs();
    return std::count(text.begin(), text.end(), '\n');
  }

 private:
  TempDir dir_;
};

class ToolchainTest : public testing::Test {
 protected:
  // Declaration order matters: cache_env_ reads the path of cache_, and toolchain_ reads that of
  // sdk_, so each must follow the member it uses.
  TempDir cache_;
  ScopedEnv cache_env_{"MOX_KERNEL_CACHE", cache_.path().string()};
  TempDir sources_;
  RecordingSdk sdk_;
  Toolchain toolchain_ = Toolchain::from_sdk(sdk_.path());

  fs::path source(const std::string& name, const std::string& text) {
    write_file(sources_ / name, text);
    return sources_ / name;
  }
};

const char* kKernel = "int data[4];\nvoid helper() { data; }\nvoid main() { helper(); }\n";

TEST_F(ToolchainTest, CompilesOnceAndReusesTheEntry) {
  const fs::path kernel = source("kern.cpp", kKernel);
  const auto first = toolchain_.compile(kernel, "kern", {});
  // An entry is a directory named after its key, directly below the cache root. The key is a
  // SHA-256 in hex, hence 64 characters.
  const std::string key = first.object.parent_path().filename().string();
  EXPECT_EQ(first.object.parent_path().parent_path(), cache_.path());
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(first.gp, cache_.path() / key / "kernel.gp");
  EXPECT_EQ(first.metadata, cache_.path() / key / "kernel.json");
  // One build is three runs in this order: compile to kernel.gp, extract the object from it, then
  // read its metadata. With no flags given, -O2 is passed.
  EXPECT_EQ(sdk_.runs(), "brnc --target mox21 -O2 " + kernel.string() + " -o " + first.gp.string() +
                             "\n" + "brn-objdump extract mox21 " + first.gp.string() + "\n" +
                             "brn-objdump metadata mox21 " + first.gp.string() + "\n");
  EXPECT_EQ(first.inspect().defined_symbols, (std::vector<std::string>{"data", "helper", "main"}));

  // The name is not part of the key, so a different one still finds the entry and the count stays
  // at three.
  const auto second = toolchain_.compile(kernel, "another name", {});
  EXPECT_EQ(second.object, first.object);
  EXPECT_EQ(sdk_.run_count(), 3);
}

TEST_F(ToolchainTest, FlagsChooseTheOptimizationAndTheKey) {
  const fs::path kernel = source("kern.cpp", kKernel);
  const auto plain = toolchain_.cached_artifact(kernel, {});
  // Spelling out the default level gives the same key as no flags, because -O2 is filled in before
  // hashing.
  EXPECT_EQ(toolchain_.cached_artifact(kernel, {"-O2"}).object, plain.object);
  EXPECT_NE(toolchain_.cached_artifact(kernel, {"-O0"}).object, plain.object);
  EXPECT_NE(toolchain_.cached_artifact(kernel, {"-DN=4"}).object, plain.object);

  const auto built = toolchain_.compile(kernel, "kern", {"-O0", "-DN=4"});
  // The first logged line is already the compiler call of compile(), so the cached_artifact calls
  // above ran no tool; they only work out paths.
  EXPECT_EQ(sdk_.runs().substr(0, sdk_.runs().find('\n')),
            "brnc --target mox21 -O0 -DN=4 " + kernel.string() + " -o " + built.gp.string());
}

TEST_F(ToolchainTest, KeyFollowsSourceBytesAndToolIdentity) {
  const fs::path kernel = source("kern.cpp", kKernel);
  const auto original = toolchain_.cached_artifact(kernel, {});
  // Only the source's bytes count, so a newer time on the same content must not cause a rebuild.
  fs::last_write_time(kernel, fs::last_write_time(kernel) + std::chrono::hours(1));
  EXPECT_EQ(toolchain_.cached_artifact(kernel, {}).object, original.object);  // touched only
  const fs::path moved = source("elsewhere.cpp", kKernel);
  EXPECT_EQ(toolchain_.cached_artifact(moved, {}).object, original.object);  // path not in key

  write_file(kernel, std::string(kKernel) + " ");
  const auto edited = toolchain_.cached_artifact(kernel, {});
  EXPECT_NE(edited.object, original.object);

  // For the tools it is the other way round: their modification time is hashed, so a replaced
  // compiler leads to new entries.
  fs::last_write_time(toolchain_.brnc,
                      fs::last_write_time(toolchain_.brnc) + std::chrono::seconds(3));
  EXPECT_NE(toolchain_.cached_artifact(kernel, {}).object, edited.object);
}

// Pins the exact byte layout of the key. A change to the order, the separators or the version text
// would send existing caches to new directories.
TEST_F(ToolchainTest, KeyDerivationIsStable) {
  const fs::path kernel = source("kern.cpp", "void main() {}\n");
  mox_elf::Sha256 expected;
  // The lengths are given because the literals contain zero bytes, at which a plain string_view
  // would stop. Here 25 characters, a zero, the 5 of mox21 and a zero make 32; below, 15 source
  // bytes, a zero, 3 for -O2 and a zero make 20.
  expected.update(std::string_view("mox-stack-kernel-cache-v1\0mox21\0", 32));
  expected.update(std::string_view("void main() {}\n\0-O2\0", 20));
  mox_elf::hash_tool_identity(expected, toolchain_.brnc);
  mox_elf::hash_tool_identity(expected, toolchain_.brn_objdump);
  EXPECT_EQ(toolchain_.cached_artifact(kernel, {}).object,
            cache_.path() / mox_elf::to_hex(expected.finish()) / "kernel.o");
}

TEST_F(ToolchainTest, ToolIdentityIsCanonicalPathLengthAndTime) {
  const fs::path tool = sources_ / "tool";
  write_file(tool, "12345");
  fs::create_symlink(tool, sources_ / "link");
  // The file clock may have another epoch than the system clock, so the time is converted. The
  // seconds value has a different digit in each low byte, which exposes a wrong byte order.
  fs::last_write_time(tool, fs::file_time_type::clock::from_sys(
                                std::chrono::sys_seconds(std::chrono::seconds(0x0102030405))));
  mox_elf::Sha256 through_link;
  mox_elf::hash_tool_identity(through_link, sources_ / "link");

  mox_elf::Sha256 expected;
  // The link's identity must equal that of its target: the resolved path, then the numbers below
  // as little-endian fields of 8, 8 and 4 bytes.
  expected.update(fs::canonical(tool).string());
  const std::uint8_t numbers[] = {5, 0, 0, 0, 0, 0, 0, 0,  // length
                                  5, 4, 3, 2, 1, 0, 0, 0,  // seconds
                                  0, 0, 0, 0};             // nanoseconds
  expected.update(numbers);
  EXPECT_EQ(through_link.finish(), expected.finish());

  mox_elf::Sha256 missing;
  try {
    mox_elf::hash_tool_identity(missing, sources_ / "absent");
    ADD_FAILURE();
  } catch (const ElfError& error) {
    EXPECT_EQ(error.kind(), ElfError::Kind::Io);
    EXPECT_STREQ(error.what(), "I/O error: No such file or directory (os error 2)");
  }
}

TEST_F(ToolchainTest, BrokenEntryIsRebuiltInPlace) {
  const fs::path kernel = source("kern.cpp", kKernel);
  const auto artifact = toolchain_.compile(kernel, "kern", {});
  // The file still exists, so this entry is rebuilt only because the object's content is checked.
  // All three tools run again, taking the count from 3 to 6.
  write_file(artifact.object, "not an object");
  EXPECT_EQ(toolchain_.compile(kernel, "kern", {}).object, artifact.object);
  EXPECT_EQ(sdk_.run_count(), 6);
  EXPECT_NO_THROW(artifact.inspect());

  // A missing metadata file also makes the entry incomplete and costs another full build.
  fs::remove(artifact.metadata);
  toolchain_.compile(kernel, "kern", {});
  EXPECT_EQ(sdk_.run_count(), 9);
  EXPECT_TRUE(fs::is_regular_file(artifact.metadata));
}

TEST_F(ToolchainTest, FailedMetadataLeavesAnEntryThatIsRebuilt) {
  const fs::path kernel = source("kern.cpp", kKernel);
  // The scripts test only whether this file exists; its content does not matter.
  write_file(sdk_.failing_metadata(), "");
  const auto expected = toolchain_.cached_artifact(kernel, {});
  try {
    toolchain_.compile(kernel, "kern", {});
    ADD_FAILURE();
  } catch (const ElfError& error) {
    EXPECT_STREQ(error.what(), "tool failed: brn-objdump metadata exited with exit status: 3");
  }
  EXPECT_EQ(sdk_.run_count(), 3);
  // The tool had already printed part of its output, yet no metadata file may remain, or the next
  // compile could take the entry for complete.
  EXPECT_FALSE(fs::exists(expected.metadata));
  EXPECT_TRUE(fs::is_regular_file(expected.object));  // what the earlier steps left stays
  // Just kernel.gp and kernel.o are left, so no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(expected.object.parent_path()), {}), 2);

  fs::remove(sdk_.failing_metadata());
  const auto artifact = toolchain_.compile(kernel, "kern", {});
  // The retry starts over with the compiler instead of resuming at the metadata step: 3 + 3 = 6.
  EXPECT_EQ(sdk_.run_count(), 6);
  EXPECT_EQ(artifact.metadata, expected.metadata);
  EXPECT_EQ(read_text(artifact.metadata).rfind("{", 0), 0u);
  EXPECT_EQ(read_text(artifact.metadata).find("\"part"), std::string::npos);
  toolchain_.compile(kernel, "kern", {});
  EXPECT_EQ(sdk_.run_count(), 6);
}

TEST_F(ToolchainTest, ToolFailuresAndMissingTools) {
  const fs::path broken = source("broken.cpp", "#error no kernels today\n");
  try {
    toolchain_.compile(broken, "broken", {});
    ADD_FAILURE();
  } catch (const ElfError& error) {
    EXPECT_EQ(error.kind(), ElfError::Kind::Tool);
    EXPECT_STREQ(error.what(), "tool failed: brnc exited with exit status: 1");
  }

  // from_sdk only builds paths and does not fail for a missing SDK; the error comes when compile()
  // needs the tools.
  const Toolchain missing = Toolchain::from_sdk(sources_ / "no-sdk");
  EXPECT_EQ(missing.brnc, sources_ / "no-sdk" / "bin" / "brnc");
  EXPECT_EQ(missing.brn_objdump, sources_ / "no-sdk" / "bin" / "brn-objdump");
  EXPECT_EQ(missing.target, "mox21");
  try {
    missing.compile(source("kern.cpp", kKernel), "kern", {});
    ADD_FAILURE();
  } catch (const ElfError& error) {
    // A tool that cannot be started is an I/O error, unlike the Tool error for one that ran and
    // failed.
    EXPECT_EQ(error.kind(), ElfError::Kind::Io);
  }
}

TEST(CacheRoot, FirstSetVariableWins) {
  ScopedEnv cache("MOX_KERNEL_CACHE", "/c/kernels");
  ScopedEnv xdg("XDG_CACHE_HOME", "/x");
  ScopedEnv home("HOME", "/h");
  ScopedEnv tmp("TMPDIR", "/t");
  EXPECT_EQ(mox_elf::kernel_cache_root(), "/c/kernels");
  {
    ScopedEnv empty("MOX_KERNEL_CACHE", "");
    EXPECT_EQ(mox_elf::kernel_cache_root(), "");
  }
  // From here the variables are removed one by one, each step uncovering the next choice. The
  // guards stay alive to the end of the test, so the removals add up.
  ScopedEnv no_cache("MOX_KERNEL_CACHE", std::nullopt);
  EXPECT_EQ(mox_elf::kernel_cache_root(), "/x/mox-stack/kernels");
  ScopedEnv no_xdg("XDG_CACHE_HOME", std::nullopt);
  EXPECT_EQ(mox_elf::kernel_cache_root(), "/h/.cache/mox-stack/kernels");
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(mox_elf::kernel_cache_root(), "/t/mox-stack-kernels");
  ScopedEnv no_tmp("TMPDIR", std::nullopt);
  EXPECT_EQ(mox_elf::kernel_cache_root(), "/tmp/mox-stack-kernels");
}

TEST(Process, WaitStatusTexts) {
  // A wait status holds the exit code in bits 8 to 15, the signal in the low seven bits and the
  // core dump flag in 0x80. So 3 << 8 is exit code 3, and SIGSEGV | 0x80 is signal 11 with a core
  // dump.
  EXPECT_EQ(mox_elf::describe_wait_status(3 << 8), "exit status: 3");
  EXPECT_EQ(mox_elf::describe_wait_status(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(mox_elf::describe_wait_status(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(Process, RunsToCompletionAndReportsFailure) {
  TempDir dir;
  mox_elf::run({"/bin/sh", {"-c", "echo hello"}, dir / "out.txt"}, "echo");
  EXPECT_EQ(read_text(dir / "out.txt"), "hello\n");
  const auto failure = [&](mox_elf::ProcessCommand command) {
    try {
      mox_elf::run(command, "tool");
    } catch (const ElfError& error) {
      return std::string(error.what());
    }
    return std::string();
  };
  EXPECT_EQ(failure({"/bin/sh", {"-c", "exit 3"}, std::nullopt}),
            "tool failed: tool exited with exit status: 3");
  // The shell expands $$ to its own process id, so it kills itself and the parent sees a signal,
  // not an exit code.
  EXPECT_EQ(failure({"/bin/sh", {"-c", "kill -9 $$"}, std::nullopt}),
            "tool failed: tool exited with signal: 9 (SIGKILL)");
  EXPECT_EQ(failure({dir / "missing", {}, std::nullopt}),
            "I/O error: No such file or directory (os error 2)");
  // The program itself exists, so the error comes from opening the output file in a directory that
  // does not.
  EXPECT_EQ(failure({"/bin/true", {}, dir / "no-such-dir" / "out"}),
            "I/O error: No such file or directory (os error 2)");
}

}  // namespace
