// ProfileReport::read, its views, ProfileReport::write and the report builder.
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <mox_package/profile.capnp.h>

#include <algorithm>
#include <cstring>
#include <mox_base/parallel.hpp>
#include <mox_package/package_error.hpp>
#include <mox_package/profile_report.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

#include "capnp_convert.hpp"
#include "step_check.hpp"
#include "step_layout.hpp"
#include "wire_builder.hpp"
#include "wire_check.hpp"

namespace mox_package {

namespace schema = ::mox_schema::profile;
using detail::Segments;

// A message's segments, what keeps them alive (a mapping, a buffer or a builder),
// and one reader over them. Views read through `reader` with no traversal limit:
// the check at read time walked every field within the limit, and each path walks
// at most those fields again.
struct ProfileReport::Message {
  Message(std::shared_ptr<const void> owner, Segments segments, bool built)
      : owner(std::move(owner)), segments(std::move(segments)), built(built) {
    capnp::ReaderOptions options = capnp_reader_options(0);
    options.traversalLimitInWords = UINT64_MAX;
    reader.emplace(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>(this->segments.data(),
                                                                       this->segments.size()),
                   options);
  }
  Message(const Message&) = delete;

  std::shared_ptr<const void> owner;
  Segments segments;
  bool built;  // written by ProfileReportBuilder: already in the writer's layout
  std::optional<capnp::SegmentArrayMessageReader> reader;
};

namespace {

void check_version(schema::Profile::Reader root) {
  const std::uint32_t version = root.getSchemaVersion();
  if (version < 1 || version > kProfileSchemaVersion) {
    throw PackageError::invalid(fmt::format("unsupported profile schema version {}", version));
  }
}

// Checks tiles [begin, end) in report order: each sample's step, then its cycles,
// then the tile's number.
void check_tiles(capnp::List<schema::TileProfile>::Reader tiles, std::size_t begin,
                 std::size_t end) {
  for (std::size_t t = begin; t < end; ++t) {
    const auto tile = tiles[static_cast<unsigned>(t)];
    for (const auto sample : tile.getSamples()) detail::check_step(sample.getStep());
  }
}

capnp::SegmentArrayMessageReader segment_reader(const Segments& segments,
                                                std::uint64_t traversal_limit) {
  capnp::ReaderOptions options = capnp_reader_options(0);
  options.traversalLimitInWords = traversal_limit;
  return capnp::SegmentArrayMessageReader(
      kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>(segments.data(), segments.size()),
      options);
}

// Checks the tiles on `workers` threads, each over a run of tiles of about equal
// weight with its own reader and its share of the traversal limit. Returns false
// when any run fails (or the report is too small to gain): the caller then checks
// sequentially, which reports the first failure in report order.
bool check_parallel(const Segments& segments, std::uint64_t limit,
                    capnp::List<schema::TileProfile>::Reader tiles,
                    const ProfileReadOptions& options) {
  if (options.workers < 2) return false;
  std::vector<std::uint64_t> weights;
  weights.reserve(tiles.size());
  std::uint64_t samples = 0;
  for (const auto tile : tiles) {
    const std::uint64_t count = tile.getSamples().size();
    samples += count;
    weights.push_back(count + 1);
  }
  if (samples == 0 || samples < options.parallel_from_samples) return false;
  const std::vector<std::size_t> bounds = mox_base::split_by_weight(weights, options.workers);
  if (bounds.size() < 3) return false;
  std::uint64_t total = 0;
  for (const auto weight : weights) total += weight;

  const std::size_t runs = bounds.size() - 1;
  std::vector<std::uint64_t> limits(runs);
  std::uint64_t left = limit;
  for (std::size_t r = 0; r < runs; ++r) {
    std::uint64_t weight = 0;
    for (std::size_t t = bounds[r]; t < bounds[r + 1]; ++t) weight += weights[t];
    limits[r] = r + 1 == runs ? left
                              : static_cast<std::uint64_t>(static_cast<long double>(limit) *
                                                           static_cast<long double>(weight) /
                                                           static_cast<long double>(total));
    left -= limits[r];
  }
  std::vector<char> failed(runs, 0);
  mox_base::run_in_parallel(runs, [&](std::size_t r) noexcept {
    try {
      if (options.quick_check &&
          detail::wire_check_report_tiles(segments, limits[r], bounds[r], bounds[r + 1])) {
        return;
      }
      auto reader = segment_reader(segments, limits[r]);
      check_tiles(reader.getRoot<schema::Profile>().getTiles(), bounds[r], bounds[r + 1]);
    } catch (...) {
      failed[r] = 1;
    }
  });
  for (const char f : failed) {
    if (f) return false;
  }
  return true;
}

}  // namespace

unsigned ProfileReadOptions::default_profile_read_workers() { return mox_base::default_workers(); }

// Elements of a struct list lie one after another, each its data then its pointers:
// one data word and one pointer each means two words apart.
SampleWords::SampleWords(const SampleList& samples) {
  if (samples.empty()) return;
  const capnp::AnyStruct::Reader first(samples[0].reader());
  if (first.getDataSection().size() == sizeof(std::uint64_t) &&
      first.getPointerSection().size() == 1) {
    words_ = reinterpret_cast<const std::uint64_t*>(first.getDataSection().begin());
  }
}

StepWords SampleWords::step_words(std::size_t sample) const {
  const std::uint64_t* step = step_struct(sample);
  return step == nullptr ? StepWords{} : detail::find_step_words(step, {});
}

ProfileReport::ProfileReport(std::shared_ptr<Message> message) : message_(std::move(message)) {
  const auto root = message_->reader->getRoot<schema::Profile>();
  clock_hz_ = root.getClockHz();
  const auto tiles = root.getTiles();
  tiles_.reserve(tiles.size());
  for (const auto tile : tiles) {
    tiles_.push_back(TileProfile{tile.getPhysicalTile(), SampleList(tile.getSamples())});
    sample_count_ += tiles_.back().samples.size();
  }
}

ProfileReport ProfileReport::read(mox_base::File input) {
  return read(detail::read_message_file(std::move(input)));
}

ProfileReport ProfileReport::read(const mox_base::SharedBytes& message,
                                  const ProfileReadOptions& options) {
  const mox_base::SharedBytes storage = detail::aligned(message);
  const kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(storage.data()),
                                              storage.size() / sizeof(capnp::word));
  Segments segments;
  try {
    std::uint64_t total_words = 0;
    segments = detail::segments_of(words, &total_words);
    const std::uint64_t limit = capnp_reader_options(total_words).traversalLimitInWords;
    auto reader = segment_reader(segments, limit);
    const auto root = reader.getRoot<schema::Profile>();
    check_version(root);
    const auto tiles = root.getTiles();
    if (!check_parallel(segments, limit, tiles, options) &&
        !(options.quick_check &&
          detail::wire_check_report_tiles(segments, limit, 0, tiles.size()))) {
      auto whole = segment_reader(segments, limit);
      const auto all = whole.getRoot<schema::Profile>().getTiles();
      check_tiles(all, 0, all.size());
    }
  } catch (const kj::Exception& exception) {
    detail::throw_capnp(exception);
  }
  auto owner = std::make_shared<mox_base::SharedBytes>(storage);
  return ProfileReport(std::make_shared<Message>(std::move(owner), std::move(segments), false));
}

ProfileReport ProfileReport::view_for_thread() const {
  if (!message_) return ProfileReport();
  return ProfileReport(
      std::make_shared<Message>(message_->owner, message_->segments, message_->built));
}

void ProfileReport::write(int fd) const {
  if (message_ && message_->built) {
    try {
      capnp::writeMessageToFd(fd, kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>(
                                      message_->segments.data(), message_->segments.size()));
    } catch (const kj::Exception& exception) {
      detail::throw_capnp(exception);
    }
    return;
  }
  // A report read from a file is written anew, in the writer's layout and version.
  ProfileReportBuilder builder(clock_hz_, tiles_.size());
  for (const auto& tile : tiles_) {
    builder.begin_tile(tile.physical_tile, tile.samples.size());
    for (const auto sample : tile.samples) {
      builder.add_sample(sample.step(), sample.start_cycle(), sample.end_cycle());
    }
  }
  std::move(builder).finish().write(fd);
}

bool operator==(const ProfileReport& a, const ProfileReport& b) {
  if (a.clock_hz_ != b.clock_hz_ || a.tiles_.size() != b.tiles_.size()) return false;
  for (std::size_t t = 0; t < a.tiles_.size(); ++t) {
    const auto& x = a.tiles_[t];
    const auto& y = b.tiles_[t];
    if (x.physical_tile != y.physical_tile || x.samples.size() != y.samples.size()) return false;
    for (std::size_t s = 0; s < x.samples.size(); ++s) {
      const auto p = x.samples[s];
      const auto q = y.samples[s];
      if (p.start_cycle() != q.start_cycle() || p.end_cycle() != q.end_cycle() ||
          p.step().to_step() != q.step().to_step()) {
        return false;
      }
    }
  }
  return true;
}

// The builder's message and where it is in it.
struct ProfileReportBuilder::State {
  std::shared_ptr<detail::WireBuilder> message = std::make_shared<detail::WireBuilder>();
  detail::WireBuilder::Place tiles;
  detail::WireBuilder::Place samples;
  unsigned next_tile = 0;
  unsigned next_sample = 0;

  // The next sample, its cycles set: the place of its step pointer.
  detail::WireBuilder::Place next(std::uint32_t start_cycle, std::uint32_t end_cycle) {
    const auto sample = samples + std::size_t{kSampleWords} * next_sample++;
    *sample.word = start_cycle | (std::uint64_t{end_cycle} << 32);
    return sample + 1;
  }

  static constexpr std::uint16_t kSampleWords = 2;  // cycles, then the step pointer
};

namespace {

using detail::WireBuilder;

// Struct sizes of the report schema, in words, shared with the layout walk.
using detail::kActivityWords;
using detail::kStepDataWords;
using detail::kStepPointers;
// The bits of a step's and an activity's data words that hold fields.
constexpr std::uint64_t kStepMasks[kStepDataWords] = {~std::uint64_t{0}, 0x0000FFFFFFFFFFFFULL,
                                                      0x00000000FFFFFFFFULL};
constexpr std::uint64_t kActivityMasks[kActivityWords] = {0xFFFFFFFF0000FFFFULL,
                                                          0x00000000FFFFFFFFULL};

// Copies a data section as it lies, keeping only the bits of known fields: short
// sections (older writers) read as zero beyond their end.
template <std::size_t N>
void copy_data(std::uint64_t* to, kj::ArrayPtr<const kj::byte> from,
               const std::uint64_t (&masks)[N]) {
  std::memcpy(to, from.begin(), std::min(from.size(), N * sizeof(std::uint64_t)));
  for (std::size_t i = 0; i < N; ++i) to[i] &= masks[i];
}

// Copies a step that lies as a struct and a block, when the two fit where the
// writer would put them all: the words are then those that writing it object by
// object gives.
bool copy_step_block(WireBuilder& message, WireBuilder::Place pointer, const StepWords& found) {
  if (found.block == nullptr) return false;
  const auto copy = message.copy_struct_block(pointer, found.first, kStepDataWords, kStepPointers,
                                              found.block, found.words);
  if (copy.word == nullptr) return false;
  for (std::size_t i = 0; i < kStepDataWords; ++i) copy.word[i] &= kStepMasks[i];
  auto* activities = copy.word + kStepDataWords + kStepPointers + found.activities;
  for (std::uint32_t a = 0; a < found.activity_count; ++a) {
    for (std::size_t i = 0; i < kActivityWords; ++i)
      activities[kActivityWords * a + i] &= kActivityMasks[i];
  }
  return true;
}

// Writes a step in the writer's order: the struct, operation, kernel, metadata (each
// entry's name, then value), exchange activities. A step read from a message is
// copied field by field as bytes.
void put_step(WireBuilder& message, WireBuilder::Place pointer, StepView step) {
  const auto reader = step.reader();
  const auto data = message.init_struct(pointer, kStepDataWords, kStepPointers);
  copy_data(data.word, capnp::AnyStruct::Reader(reader).getDataSection(), kStepMasks);
  const auto pointers = data + kStepDataWords;
  message.init_text(pointers + 0, detail::view_of(reader.getOperation()));
  message.init_text(pointers + 1, detail::view_of(reader.getKernel()));
  const auto metadata = reader.getMetadata();
  const auto entries = message.init_struct_list(pointers + 2, metadata.size(), 0, 2);
  for (unsigned i = 0; i < metadata.size(); ++i) {
    const auto entry = metadata[i];
    message.init_text(entries + 2 * i, detail::view_of(entry.getName()));
    message.init_text(entries + (2 * i + 1), detail::view_of(entry.getValue()));
  }
  const auto activities = reader.getExchangeActivities();
  const auto elements =
      message.init_struct_list(pointers + 3, activities.size(), kActivityWords, 0);
  for (unsigned i = 0; i < activities.size(); ++i) {
    copy_data((elements + std::size_t{kActivityWords} * i).word,
              capnp::AnyStruct::Reader(activities[i]).getDataSection(), kActivityMasks);
  }
}

void put_step(WireBuilder& message, WireBuilder::Place pointer, const ProfileStep& step) {
  const auto data = message.init_struct(pointer, kStepDataWords, kStepPointers);
  data.word[0] = step.local_index | (std::uint64_t{step.phase} << 32);
  data.word[1] = step.epoch | (std::uint64_t{static_cast<std::uint16_t>(step.kind)} << 32);
  data.word[2] = step.exchange_event_cycles;
  const auto pointers = data + kStepDataWords;
  message.init_text(pointers + 0, step.operation);
  message.init_text(pointers + 1, step.kernel);
  const auto entries = message.init_struct_list(
      pointers + 2, static_cast<std::uint32_t>(step.metadata.size()), 0, 2);
  for (std::size_t i = 0; i < step.metadata.size(); ++i) {
    message.init_text(entries + 2 * i, step.metadata[i].name);
    message.init_text(entries + (2 * i + 1), step.metadata[i].value);
  }
  const auto elements = message.init_struct_list(
      pointers + 3, static_cast<std::uint32_t>(step.exchange_activities.size()), kActivityWords, 0);
  for (std::size_t i = 0; i < step.exchange_activities.size(); ++i) {
    const auto& activity = step.exchange_activities[i];
    auto* words = (elements + std::size_t{kActivityWords} * i).word;
    words[0] =
        static_cast<std::uint16_t>(activity.kind) | (std::uint64_t{activity.start_cycle} << 32);
    words[1] = activity.end_cycle;
  }
}

// Runs a step of the writer, which fails only when the report outgrows what a
// message can hold.
template <typename Write>
void writing(Write&& write) {
  try {
    write();
  } catch (const std::length_error& error) {
    PackageError::throw_capnp(error.what());
  }
}

}  // namespace

ProfileReportBuilder::ProfileReportBuilder(std::uint64_t clock_hz, std::size_t tile_count)
    : state_(std::make_unique<State>()) {
  writing([&] {
    auto& message = *state_->message;
    const auto root = message.init_root(2, 1);
    root.word[0] = kProfileSchemaVersion;
    root.word[1] = clock_hz;
    state_->tiles =
        message.init_struct_list(root + 2, static_cast<std::uint32_t>(tile_count), 1, 1);
  });
}

ProfileReportBuilder::~ProfileReportBuilder() = default;

void ProfileReportBuilder::begin_tile(std::uint32_t physical_tile, std::size_t sample_count) {
  writing([&] {
    const auto tile = state_->tiles + 2 * std::size_t{state_->next_tile++};
    *tile.word = physical_tile;
    state_->samples =
        state_->message->init_struct_list(tile + 1, static_cast<std::uint32_t>(sample_count), 1, 1);
    state_->next_sample = 0;
  });
}

void ProfileReportBuilder::add_sample(const ProfileStep& step, std::uint32_t start_cycle,
                                      std::uint32_t end_cycle) {
  writing([&] { put_step(*state_->message, state_->next(start_cycle, end_cycle), step); });
}

void ProfileReportBuilder::add_sample(StepView step, std::uint32_t start_cycle,
                                      std::uint32_t end_cycle) {
  add_sample(step, step.words(), start_cycle, end_cycle);
}

void ProfileReportBuilder::add_sample(StepView step, const StepWords& words,
                                      std::uint32_t start_cycle, std::uint32_t end_cycle) {
  writing([&] {
    const auto pointer = state_->next(start_cycle, end_cycle);
    if (!copy_step_block(*state_->message, pointer, words))
      put_step(*state_->message, pointer, step);
  });
}

ProfileReport ProfileReportBuilder::finish() && {
  std::shared_ptr<detail::WireBuilder> storage = std::move(state_->message);
  Segments segments = storage->segments();
  auto message =
      std::make_shared<ProfileReport::Message>(std::move(storage), std::move(segments), true);
  state_.reset();
  return ProfileReport(std::move(message));
}

}  // namespace mox_package
