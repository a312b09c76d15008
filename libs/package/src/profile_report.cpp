// ProfileReport::read and ProfileReport::write.
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <mox_package/profile.capnp.h>

#include <algorithm>
#include <iterator>
#include <mox_base/parallel.hpp>
#include <mox_package/package_error.hpp>
#include <mox_package/profile_report.hpp>
#include <mox_package/step_writer.hpp>
#include <optional>
#include <vector>

#include "capnp_convert.hpp"
#include "step_interner.hpp"

namespace mox_package {
namespace {

namespace schema = ::mox_schema::profile;

void check_version(schema::Profile::Reader root) {
  const std::uint32_t version = root.getSchemaVersion();
  if (version < 1 || version > kProfileSchemaVersion) {
    throw PackageError::invalid(fmt::format("unsupported profile schema version {}", version));
  }
}

// Reads tiles, each sample in file order. Each field of a step is fetched from the
// message once, into a view. A tile usually runs the same program as some tile
// before it, so the step that followed the previous sample's step last time is
// compared first; otherwise the interner finds the step by content. The view is
// converted into a model step, its text checked, only when the step is new.
//
// With `defer_steps`, samples are left without their step and the step ids are
// recorded in order instead, for a merge into another reader's steps.
class TileReader {
 public:
  using Id = detail::StepInterner::Id;

  explicit TileReader(bool defer_steps = false) : defer_steps_(defer_steps) {}

  TileProfile read(schema::TileProfile::Reader reader) {
    TileProfile tile;
    const auto samples = reader.getSamples();
    tile.samples.reserve(samples.size());
    Id previous = kNoStep;
    for (unsigned i = 0; i < samples.size(); ++i) {
      const auto sample = samples[i];
      view_step(sample.getStep());
      const Id predicted =
          previous == kNoStep ? first_of_last_tile_ : interner_.successor(previous);
      const Id id = predicted != kNoStep && detail::same_step(view_, *interner_.step(predicted))
                        ? predicted
                        : interner_.intern(view_);
      if (previous == kNoStep) {
        first_of_last_tile_ = id;
      } else if (predicted != id) {
        interner_.follow(previous, id);
      }
      previous = id;
      if (defer_steps_) {
        ids_.push_back(id);
        tile.samples.push_back(CycleSample{nullptr, sample.getStartCycle(), sample.getEndCycle()});
      } else {
        tile.samples.push_back(
            CycleSample{interner_.step(id), sample.getStartCycle(), sample.getEndCycle()});
      }
    }
    tile.physical_tile = reader.getPhysicalTile();
    return tile;
  }

  detail::StepInterner& interner() { return interner_; }
  // Step ids of the deferred samples, in reading order.
  const std::vector<Id>& ids() const { return ids_; }

 private:
  static constexpr Id kNoStep = detail::StepInterner::kNoStep;

  // Fills view_ with the step's fields in field order. Fetching a field can fail in
  // the message reader; the fields fetched before it are checked first, so the
  // failure reported is that of the first bad field.
  void view_step(schema::ProfileStep::Reader reader) {
    view_ = detail::StepView{};
    metadata_.clear();
    activities_.clear();
    try {
      view_.local_index = reader.getLocalIndex();
      view_.phase = reader.getPhase();
      view_.epoch = reader.getEpoch();
      view_.operation = reader.getOperation();
      view_.kind = static_cast<std::uint16_t>(reader.getKind());
      view_.kernel = reader.getKernel();
      for (const auto entry : reader.getMetadata()) {
        metadata_.push_back(detail::MetadataView{entry.getName(), {}});
        metadata_.back().value = entry.getValue();
      }
      view_.metadata = metadata_;
      for (const auto activity : reader.getExchangeActivities()) {
        activities_.push_back(detail::ActivityView{static_cast<std::uint16_t>(activity.getKind()),
                                                   activity.getStartCycle(),
                                                   activity.getEndCycle()});
      }
      view_.exchange_activities = activities_;
      view_.exchange_event_cycles = reader.getExchangeEventCycles();
    } catch (const kj::Exception&) {
      view_.metadata = metadata_;
      detail::check_step(view_);
      throw;
    }
  }

  bool defer_steps_;
  detail::StepInterner interner_;
  Id first_of_last_tile_ = kNoStep;  // predicts the first step of the next tile
  std::vector<Id> ids_;
  detail::StepView view_;
  std::vector<detail::MetadataView> metadata_;  // scratch, reused for every step
  std::vector<detail::ActivityView> activities_;
};

ProfileReport read_sequential(schema::Profile::Reader root) {
  check_version(root);
  ProfileReport report;
  const auto tiles = root.getTiles();
  report.tiles.reserve(tiles.size());
  TileReader reader;
  for (auto tile : tiles) report.tiles.push_back(reader.read(tile));
  report.clock_hz = root.getClockHz();
  return report;
}

// One run of tiles decoded on its own thread, from its own message reader over the
// same words. The reader's traversal limit is the run's share of the whole
// message's limit, so runs that all stay within their shares stay within the whole.
struct TileRun {
  explicit TileRun(bool defer_steps) : reader(defer_steps) {}

  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint64_t weight = 0;  // samples plus tiles: what the run reads, roughly
  std::uint64_t traversal_limit = 0;
  TileReader reader;
  std::vector<TileProfile> tiles;
  bool failed = false;

  void read(kj::ArrayPtr<const capnp::word> words) noexcept {
    try {
      capnp::ReaderOptions options = capnp_reader_options(words.size());
      options.traversalLimitInWords = traversal_limit;
      capnp::FlatArrayMessageReader message(words, options);
      const auto all = message.getRoot<schema::Profile>().getTiles();
      tiles.reserve(end - begin);
      for (std::size_t t = begin; t < end; ++t) {
        tiles.push_back(reader.read(all[static_cast<unsigned>(t)]));
      }
    } catch (...) {
      // Any failure, including running out of memory, sends the whole read to the
      // sequential reader, which reports the first failure in report order.
      failed = true;
    }
  }
};

// The report read by `workers` threads, or nothing when the report is too small to
// gain from it or any part fails; the caller then reads it sequentially. Every field
// is fetched by exactly one run, and every step is converted and checked by the run
// that meets it first, so a read that succeeds here succeeds sequentially too, with
// the same report.
std::optional<ProfileReport> read_parallel(kj::ArrayPtr<const capnp::word> words,
                                           const ProfileReadOptions& options) {
  if (options.workers < 2) return std::nullopt;
  const capnp::ReaderOptions whole = capnp_reader_options(words.size());
  std::vector<std::uint64_t> weights;  // per tile
  std::uint64_t samples = 0;
  std::uint64_t clock_hz = 0;
  try {
    capnp::FlatArrayMessageReader message(words, whole);
    const auto root = message.getRoot<schema::Profile>();
    check_version(root);
    const auto tiles = root.getTiles();
    weights.reserve(tiles.size());
    for (auto tile : tiles) {
      const std::uint64_t count = tile.getSamples().size();
      samples += count;
      weights.push_back(count + 1);
    }
    clock_hz = root.getClockHz();
  } catch (...) {
    return std::nullopt;
  }
  if (samples == 0 || samples < options.parallel_from_samples) return std::nullopt;

  // Consecutive runs of tiles of about equal weight.
  const std::vector<std::size_t> bounds = mox_base::split_by_weight(weights, options.workers);
  if (bounds.size() < 3) return std::nullopt;  // fewer than two runs
  std::uint64_t total = 0;
  for (const auto weight : weights) total += weight;
  std::vector<TileRun> runs;
  runs.reserve(bounds.size() - 1);
  for (std::size_t r = 0; r + 1 < bounds.size(); ++r) {
    TileRun run(r != 0);
    run.begin = bounds[r];
    run.end = bounds[r + 1];
    for (std::size_t t = run.begin; t < run.end; ++t) run.weight += weights[t];
    runs.push_back(std::move(run));
  }
  std::uint64_t limit_left = whole.traversalLimitInWords;
  for (auto& run : runs) {
    run.traversal_limit =
        &run == &runs.back()
            ? limit_left
            : static_cast<std::uint64_t>(static_cast<long double>(whole.traversalLimitInWords) *
                                         static_cast<long double>(run.weight) /
                                         static_cast<long double>(total));
    limit_left -= run.traversal_limit;
  }

  mox_base::run_in_parallel(runs.size(), [&](std::size_t r) { runs[r].read(words); });
  for (const auto& run : runs) {
    if (run.failed) return std::nullopt;
  }

  // The first run's steps become the report's; later runs' equal steps map onto
  // them, so equal steps stay one object.
  ProfileReport report;
  report.clock_hz = clock_hz;
  report.tiles.reserve(weights.size());
  auto& steps = runs[0].reader.interner();
  for (auto& run : runs) {
    if (&run != &runs[0]) {
      auto& own = run.reader.interner();
      std::vector<std::shared_ptr<const ProfileStep>> merged(own.size());
      for (TileReader::Id id = 0; id < own.size(); ++id) merged[id] = steps.intern(*own.step(id));
      auto next = run.reader.ids().begin();
      for (auto& tile : run.tiles) {
        for (auto& sample : tile.samples) sample.step = merged[*next++];
      }
    }
    std::move(run.tiles.begin(), run.tiles.end(), std::back_inserter(report.tiles));
  }
  return report;
}

}  // namespace

unsigned ProfileReadOptions::default_profile_read_workers() { return mox_base::default_workers(); }

ProfileReport ProfileReport::read(mox_base::File input) {
  return read(detail::read_message_file(std::move(input)));
}

ProfileReport ProfileReport::read(const mox_base::SharedBytes& message,
                                  const ProfileReadOptions& options) {
  const mox_base::SharedBytes storage = detail::aligned(message);
  const kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(storage.data()),
                                              storage.size() / sizeof(capnp::word));
  if (auto report = read_parallel(words, options)) return std::move(*report);
  return detail::with_message(storage, [](capnp::MessageReader& reader) {
    return read_sequential(reader.getRoot<schema::Profile>());
  });
}

void ProfileReport::write(int fd) const {
  try {
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<schema::Profile>();
    root.setSchemaVersion(kProfileSchemaVersion);
    root.setClockHz(clock_hz);
    auto tile_list = root.initTiles(static_cast<unsigned>(tiles.size()));
    for (unsigned t = 0; t < tiles.size(); ++t) {
      const auto& tile = tiles[t];
      auto builder = tile_list[t];
      builder.setPhysicalTile(tile.physical_tile);
      auto samples = builder.initSamples(static_cast<unsigned>(tile.samples.size()));
      for (unsigned s = 0; s < tile.samples.size(); ++s) {
        const auto& sample = tile.samples[s];
        auto sample_builder = samples[s];
        sample_builder.setStartCycle(sample.start_cycle);
        sample_builder.setEndCycle(sample.end_cycle);
        write_step(sample_builder.initStep(), *sample.step);
      }
    }
    capnp::writeMessageToFd(fd, message);
  } catch (const kj::Exception& exception) {
    detail::throw_capnp(exception);
  }
}

}  // namespace mox_package
