// Profile reports for tests, stated in a few lines, and their wire form.
// ProfileMessage encodes a report with Cap'n Proto's MessageBuilder, independently
// of ProfileReport::write, so tests can edit the raw message (versions, unknown
// enumerants, bad text) and compare layouts.
#pragma once

#include <capnp/message.h>
#include <mox_package/profile.capnp.h>

#include <cstdint>
#include <filesystem>
#include <mox_package/profile_report.hpp>
#include <string>
#include <vector>

namespace mox_test {

mox_package::ProfileStep compute_step(std::string kernel, std::uint32_t phase = 0,
                                      std::vector<mox_package::ProfileMetadata> metadata = {},
                                      std::string operation = "op");
mox_package::ProfileStep exchange_step(
    std::uint32_t phase, std::uint32_t event_cycles,
    std::vector<mox_package::ProfileExchangeActivity> activities = {}, std::uint32_t epoch = 0);
mox_package::ProfileStep step_of_kind(mox_package::ProfileStepKind kind);

class ProfileBuilder {
 public:
  explicit ProfileBuilder(std::uint64_t clock_hz = 1500000000) : clock_hz_(clock_hz) {}
  // Starts a new tile; later samples go to it.
  ProfileBuilder& tile(std::uint32_t physical_tile);
  ProfileBuilder& sample(const mox_package::ProfileStep& step, std::uint32_t start,
                         std::uint32_t end);
  // The report, in a message of its own.
  mox_package::ProfileReport build() const;

 private:
  struct Sample {
    mox_package::ProfileStep step;
    std::uint32_t start;
    std::uint32_t end;
  };
  struct Tile {
    std::uint32_t physical_tile;
    std::vector<Sample> samples;
  };
  std::uint64_t clock_hz_;
  std::vector<Tile> tiles_;
};

class ProfileMessage {
 public:
  explicit ProfileMessage(const mox_package::ProfileReport& report);
  mox_schema::profile::Profile::Builder root();
  std::string bytes();
  void write(const std::filesystem::path& path);

 private:
  capnp::MallocMessageBuilder message_;
};

// The bytes ProfileReport::write produces for `report`.
std::string written_bytes(const mox_package::ProfileReport& report);
// A report's bytes copied into segments of eight words, so that most pointers are
// far pointers, some of them through two-word landing pads.
std::string in_small_segments(const std::string& bytes);
// Writes `report` with ProfileReport::write.
void write_profile(const std::filesystem::path& path, const mox_package::ProfileReport& report);
// Reads a report from bytes held in memory.
mox_package::ProfileReport read_profile_bytes(const std::string& bytes,
                                              const mox_package::ProfileReadOptions& options = {});

}  // namespace mox_test
