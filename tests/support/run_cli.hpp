// Runs the real mox-cli binary and captures what it did.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace mox_test {

struct CliResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  long peak_rss_kib = 0;  // the child's peak resident memory
};

struct CliOptions {
  std::filesystem::path cwd;                       // empty: inherit
  std::map<std::string, std::string> environment;  // set on top of a scrubbed copy
  std::vector<std::string> unset;                  // removed from the environment
  std::string stdin_text;
  bool terminal = false;              // standard output (and error) on a pseudo-terminal
  std::filesystem::path stdout_path;  // standard output opened on this file instead
  bool stdout_closed = false;         // standard output closed
  // The child's address-space limit in bytes (0: none), so a run that would grow
  // without bound fails fast instead. Not applied in AddressSanitizer builds, whose
  // shadow memory needs a vast address space.
  std::uint64_t address_space_limit = 0;
  // Once standard output holds this text, `signal` is sent to the child (once).
  std::string signal_after_output;
  int signal = 0;
};

// Runs mox-cli with `args`. The child's environment is the test's own with MOX_LOG,
// MOX_LOG_FORMAT, NO_COLOR and BRENLO_SDK_ENABLED removed, then `options` applied;
// MOX_LOG defaults to "off" so log lines stay out of reports unless a test asks.
CliResult run_cli(const std::vector<std::string>& args, const CliOptions& options = {});

// The same for any program, found on PATH when `program` has no "/".
CliResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const CliOptions& options = {});

// A fresh empty directory under the system temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_text(const std::filesystem::path& path);

}  // namespace mox_test
