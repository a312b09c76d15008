/*
 * Builds profile reports from a few chained calls and converts them between the report object and
 * its bytes. ProfileBuilder collects tiles and samples as plain data and replays them into the
 * library's report builder in build(). From there a report goes either through ProfileMessage,
 * which re-encodes it as an editable message, or through written_bytes, which captures what the
 * library's own writer produces. in_small_segments and read_profile_bytes then rearrange such
 * bytes and read them back.
 */
#include "profile_builder.hpp"

#include <capnp/serialize.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mox_base/error.hpp>
#include <mox_base/file.hpp>
#include <mox_package/step_writer.hpp>
#include <stdexcept>

#include "run_cli.hpp"

namespace mox_test {
namespace {

namespace schema = mox_schema::profile;

}  // namespace

// The epoch and the exchange fields keep their defaults, so steps made here differ only in the
// four arguments.
mox_package::ProfileStep compute_step(std::string kernel, std::uint32_t phase,
                                      std::vector<mox_package::ProfileMetadata> metadata,
                                      std::string operation) {
  mox_package::ProfileStep step;
  step.phase = phase;
  step.operation = std::move(operation);
  step.kind = mox_package::ProfileStepKind::Compute;
  step.kernel = std::move(kernel);
  step.metadata = std::move(metadata);
  return step;
}

// The kernel is left unset and the operation is fixed to "exchange", which decides the strings a
// document made from such a step contains.
mox_package::ProfileStep exchange_step(std::uint32_t phase, std::uint32_t event_cycles,
                                       std::vector<mox_package::ProfileExchangeActivity> activities,
                                       std::uint32_t epoch) {
  mox_package::ProfileStep step;
  step.phase = phase;
  step.epoch = epoch;
  step.operation = "exchange";
  step.kind = mox_package::ProfileStepKind::Exchange;
  step.exchange_activities = std::move(activities);
  step.exchange_event_cycles = event_cycles;
  return step;
}

// Operation and kernel are filled in whatever the kind, so even an exchange step made here names a
// kernel.
mox_package::ProfileStep step_of_kind(mox_package::ProfileStepKind kind) {
  mox_package::ProfileStep step;
  step.kind = kind;
  step.operation = "op";
  step.kernel = "kernel";
  return step;
}

// Repeated numbers are not merged: calling tile(3) twice gives two entries, and samples go to the
// later one.
ProfileBuilder& ProfileBuilder::tile(std::uint32_t physical_tile) {
  tiles_.push_back(Tile{physical_tile, {}});
  return *this;
}

// The cycles are stored as given, without checking their order. A start of 10 with an end of 5 is
// accepted and stands for a counter that wrapped.
ProfileBuilder& ProfileBuilder::sample(const mox_package::ProfileStep& step, std::uint32_t start,
                                       std::uint32_t end) {
  // back() on an empty vector is undefined behaviour, so a sample given before its tile is
  // reported as a mistake in the test.
  if (tiles_.empty()) throw std::logic_error("ProfileBuilder: sample before tile");
  tiles_.back().samples.push_back(Sample{step, start, end});
  return *this;
}

// Leaves the collected data untouched, so it can be called repeatedly and gives a new report each
// time. Tile and sample counts are announced before the items themselves, so they must match the
// loops below.
mox_package::ProfileReport ProfileBuilder::build() const {
  mox_package::ProfileReportBuilder builder(clock_hz_, tiles_.size());
  for (const auto& tile : tiles_) {
    builder.begin_tile(tile.physical_tile, tile.samples.size());
    for (const auto& sample : tile.samples)
      builder.add_sample(sample.step, sample.start, sample.end);
  }
  // finish() is called on an rvalue because it ends the builder's use.
  return std::move(builder).finish();
}

ProfileMessage::ProfileMessage(const mox_package::ProfileReport& report) {
  auto root = message_.initRoot<schema::Profile>();
  root.setSchemaVersion(4);
  root.setClockHz(report.clock_hz());
  auto tiles = root.initTiles(static_cast<unsigned>(report.tiles().size()));
  for (unsigned t = 0; t < report.tiles().size(); ++t) {
    const auto& tile = report.tiles()[t];
    tiles[t].setPhysicalTile(tile.physical_tile);
    auto samples = tiles[t].initSamples(static_cast<unsigned>(tile.samples.size()));
    for (unsigned i = 0; i < tile.samples.size(); ++i) {
      const auto sample = tile.samples[i];
      samples[i].setStartCycle(sample.start_cycle());
      samples[i].setEndCycle(sample.end_cycle());
      // Each sample gets a step struct of its own here, even when several samples hold equal
      // steps.
      mox_package::write_step(samples[i].initStep(), sample.step().to_step());
    }
  }
}

schema::Profile::Builder ProfileMessage::root() { return message_.getRoot<schema::Profile>(); }

std::string ProfileMessage::bytes() {
  const auto words = capnp::messageToFlatArray(message_);
  const auto chars = words.asChars();
  return std::string(chars.begin(), chars.size());
}

void ProfileMessage::write(const std::filesystem::path& path) { write_file(path, bytes()); }

// The writer needs a file descriptor, so an anonymous file in memory stands in for one on disk and
// leaves no path to remove.
std::string written_bytes(const mox_package::ProfileReport& report) {
  const int fd = ::memfd_create("profile", MFD_CLOEXEC);
  if (fd < 0) throw mox_base::OsError(errno);
  const mox_base::File file(fd);
  report.write(fd);
  // Writing leaves the file offset behind the last byte; without the rewind, a read from the
  // current position would find nothing.
  if (::lseek(fd, 0, SEEK_SET) < 0) throw mox_base::OsError(errno);
  const auto bytes = mox_base::read_all(file);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// `whole` reads straight from `bytes` without copying, and setRoot then copies the tree into the
// new message. Allocation is per object, so a struct or list larger than eight words gets a
// segment big enough to hold it. The input must be a whole number of 8-byte words, as the division
// drops a remainder.
std::string in_small_segments(const std::string& bytes) {
  const kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(bytes.data()),
                                              bytes.size() / sizeof(capnp::word));
  capnp::FlatArrayMessageReader whole(words);
  capnp::MallocMessageBuilder small(8, capnp::AllocationStrategy::FIXED_SIZE);
  small.setRoot(whole.getRoot<schema::Profile>());
  const auto flat = capnp::messageToFlatArray(small);
  return std::string(flat.asChars().begin(), flat.asChars().size());
}

void write_profile(const std::filesystem::path& path, const mox_package::ProfileReport& report) {
  write_file(path, written_bytes(report));
}

mox_package::ProfileReport read_profile_bytes(const std::string& bytes,
                                              const mox_package::ProfileReadOptions& options) {
  // The report is given its own copy of the bytes, so the caller may pass a temporary string.
  return mox_package::ProfileReport::read(
      mox_base::SharedBytes::copy_of(
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
      options);
}

}  // namespace mox_test
