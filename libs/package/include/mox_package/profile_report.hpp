// The profile report file format, read and written here in mox_package beside the
// application package; the analyses of a report live in libs/profile.
//
// A measured profile: per tile, the planned steps that ran and the device cycle
// counter values at which each began and ended.
//
// A report is a view over its message: reading checks every field once (framing,
// pointers, texts, enumerants, in report order, so the first bad field is the one
// reported) and keeps the message, never a decoded copy of its samples. Samples and
// steps are then read where they lie, each path decoding only the fields it uses,
// so the cost of a report follows its bytes, not how much its tiles share.
//
// A Cap'n Proto reader counts the words it reads, so one report view is used on one
// thread at a time; view_for_thread() gives another thread a view of its own.
#pragma once

#include <mox_package/profile.capnp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mox_base/file.hpp>
#include <mox_base/shared_bytes.hpp>
#include <mox_package/profile_step.hpp>
#include <mox_package/step_view.hpp>
#include <vector>

namespace mox_package {

// Schema version the writer stores; the reader accepts 1 to this.
inline constexpr std::uint32_t kProfileSchemaVersion = 4;

class CycleSample {
 public:
  using Reader = mox_schema::profile::CycleSample::Reader;
  CycleSample() = default;
  explicit CycleSample(Reader reader) : reader_(reader) {}

  StepView step() const { return StepView(reader_.getStep()); }
  std::uint32_t start_cycle() const { return reader_.getStartCycle(); }
  std::uint32_t end_cycle() const { return reader_.getEndCycle(); }
  Reader reader() const { return reader_; }

 private:
  Reader reader_;
};

using SampleList =
    detail::ListView<capnp::List<mox_schema::profile::CycleSample>::Reader, CycleSample>;

// A tile's samples read straight from their words, for passes over millions of
// them: when the list lies as the writer lays it out, each sample is one data word
// (start cycle, end cycle) and one pointer (its step), one sample after another.
// Read from checked messages only, like every view.
class SampleWords {
 public:
  explicit SampleWords(const SampleList& samples);

  // Whether the samples lie so; when not, they are read through their views.
  bool laid_out() const { return words_ != nullptr; }
  std::uint32_t start_cycle(std::size_t sample) const {
    return static_cast<std::uint32_t>(words_[2 * sample]);
  }
  std::uint32_t end_cycle(std::size_t sample) const {
    return static_cast<std::uint32_t>(words_[2 * sample] >> 32);
  }
  // The words of the sample's step (3 data words, then 4 pointers) when a near
  // pointer refers to a struct of those sizes; null otherwise (the step is then read
  // through its view).
  const std::uint64_t* step_struct(std::size_t sample) const {
    const std::uint64_t* pointer = words_ + 2 * sample + 1;
    if ((*pointer & 0xFFFFFFFF00000003) != kStepSizes) return nullptr;
    return pointer + 1 + (static_cast<std::int32_t>(static_cast<std::uint32_t>(*pointer)) >> 2);
  }
  // Where the sample's step lies, as StepView::words() finds it.
  StepWords step_words(std::size_t sample) const;

 private:
  static constexpr std::uint64_t kStepSizes = std::uint64_t{3 | 4 << 16} << 32;
  const std::uint64_t* words_ = nullptr;
};

struct TileProfile {
  std::uint32_t physical_tile = 0;
  SampleList samples;  // in the order they were recorded
};

// How ProfileReport::read spreads its checking over threads. The report or error it
// gives never depends on these.
struct ProfileReadOptions {
  // Threads checking tiles at once: by default one per core, at most two; 1 checks
  // on the calling thread alone.
  unsigned workers = default_profile_read_workers();
  // Reports with fewer samples are checked on the calling thread alone, where
  // starting a thread would cost more than it saves.
  std::size_t parallel_from_samples = std::size_t{1} << 16;
  // Steps are first checked straight on the message's words, which is quicker;
  // false checks them with the Cap'n Proto reader alone (the two never disagree).
  bool quick_check = true;

  static unsigned default_profile_read_workers();
};

class ProfileReport {
 public:
  struct Message;  // the message's storage and a reader over it

  ProfileReport() = default;  // no tiles, clock 0

  // Reads a report from an open file, which is closed when the call returns.
  // Regular files are mapped read-only. Accepts schema versions 1 to 4. Throws
  // PackageError (Capnp, Utf8, SchemaEnum, Invalid).
  static ProfileReport read(mox_base::File input);
  // The same from bytes already in memory, whose storage the report shares.
  static ProfileReport read(const mox_base::SharedBytes& message,
                            const ProfileReadOptions& options = {});

  std::uint64_t clock_hz() const { return clock_hz_; }
  const std::vector<TileProfile>& tiles() const { return tiles_; }
  std::uint64_t sample_count() const { return sample_count_; }

  // Another view of the same message, with a reader of its own, for another thread.
  ProfileReport view_for_thread() const;

  // Writes the report as one message (schema version 4) to an open, writable file
  // descriptor. Throws PackageError Capnp, also for write failures.
  void write(int fd) const;

  // Compares clocks and every tile, sample and step field by field.
  friend bool operator==(const ProfileReport& a, const ProfileReport& b);

 private:
  friend class ProfileReportBuilder;
  explicit ProfileReport(std::shared_ptr<Message> message);

  std::shared_ptr<Message> message_;
  std::uint64_t clock_hz_ = 0;
  std::vector<TileProfile> tiles_;
  std::uint64_t sample_count_ = 0;
};

// Builds a report in memory in the writer's layout: tiles in order, each opened
// with its sample count and then filled sample by sample.
class ProfileReportBuilder {
 public:
  ProfileReportBuilder(std::uint64_t clock_hz, std::size_t tile_count);
  ~ProfileReportBuilder();
  ProfileReportBuilder(const ProfileReportBuilder&) = delete;
  ProfileReportBuilder& operator=(const ProfileReportBuilder&) = delete;

  // Opens the next tile, whose `sample_count` samples are added next.
  void begin_tile(std::uint32_t physical_tile, std::size_t sample_count);
  void add_sample(const ProfileStep& step, std::uint32_t start_cycle, std::uint32_t end_cycle);
  // Copies a step read from a message as it lies there.
  void add_sample(StepView step, std::uint32_t start_cycle, std::uint32_t end_cycle);
  // The same for a step whose words were found already (`words`: as step.words()).
  void add_sample(StepView step, const StepWords& words, std::uint32_t start_cycle,
                  std::uint32_t end_cycle);

  // The report; every tile must have been opened and filled.
  ProfileReport finish() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mox_package
