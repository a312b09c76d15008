// ProfileReport::read and ProfileReport::write.
#include <mox_package/profile_report.hpp>
#include <mox_package/step_writer.hpp>

#include <capnp/serialize.h>
#include <fmt/format.h>
#include <mox_package/package_error.hpp>
#include <mox_package/profile.capnp.h>

#include "capnp_convert.hpp"
#include "step_interner.hpp"

namespace mox_package {
namespace {

namespace schema = ::mox_schema::profile;

// Reads every tile and sample in file order. Each field of a step is fetched from
// the message once, into a view; the view is converted into a model step only when
// its description has not been seen before, so repeated steps cost a comparison.
class ReportReader {
 public:
  ProfileReport read(schema::Profile::Reader root) {
    const std::uint32_t version = root.getSchemaVersion();
    if (version < 1 || version > kProfileSchemaVersion) {
      throw PackageError::invalid(fmt::format("unsupported profile schema version {}", version));
    }
    ProfileReport report;
    const auto tiles = root.getTiles();
    report.tiles.reserve(tiles.size());
    for (auto tile : tiles) {
      const TileProfile* previous = report.tiles.empty() ? nullptr : &report.tiles.back();
      report.tiles.push_back(read_tile(tile, previous));
    }
    report.clock_hz = root.getClockHz();
    return report;
  }

 private:
  // `previous` is the tile read before this one: tiles usually run the same plan, so
  // its sample at the same position most likely has the same step.
  TileProfile read_tile(schema::TileProfile::Reader reader, const TileProfile* previous) {
    TileProfile tile;
    const auto samples = reader.getSamples();
    tile.samples.reserve(samples.size());
    for (unsigned i = 0; i < samples.size(); ++i) {
      const auto sample = samples[i];
      const ProfileStep* hint = previous != nullptr && i < previous->samples.size()
                                    ? previous->samples[i].step.get()
                                    : nullptr;
      auto step = read_step(sample.getStep(), hint);
      if (step == nullptr) step = previous->samples[i].step;
      tile.samples.push_back(
          CycleSample{std::move(step), sample.getStartCycle(), sample.getEndCycle()});
    }
    tile.physical_tile = reader.getPhysicalTile();
    return tile;
  }

  // The shared step for the step at `reader`; null when it equals `hint`, which the
  // caller then shares, so a hit costs a comparison and no hashing.
  //
  // Each field is compared with the hint's as it is read. A text or enumerant equal
  // to the hint's is known to be valid; from the first difference on, every field
  // is checked as it is read, so failures come in field order.
  std::shared_ptr<const ProfileStep> read_step(schema::ProfileStep::Reader reader,
                                               const ProfileStep* hint) {
    bool same = hint != nullptr;
    const auto text = [&](capnp::Text::Reader value, const std::string* expected) {
      same =
          same && expected != nullptr && std::string_view(value.begin(), value.size()) == *expected;
      if (!same) (void)detail::text(value);  // throws PackageError Utf8
      return value;
    };
    const auto scalar = [&](auto value, auto expected) {
      same = same && value == expected;
      return value;
    };

    detail::StepView view;
    view.local_index = scalar(reader.getLocalIndex(), same ? hint->local_index : 0);
    view.phase = scalar(reader.getPhase(), same ? hint->phase : 0);
    view.epoch = scalar(reader.getEpoch(), same ? hint->epoch : 0);
    view.operation = text(reader.getOperation(), same ? &hint->operation : nullptr);
    view.kind = scalar(static_cast<std::uint16_t>(reader.getKind()),
                       same ? static_cast<std::uint16_t>(hint->kind) : 0);
    if (!same) (void)detail::step_kind(view.kind);  // throws PackageError SchemaEnum
    view.kernel = text(reader.getKernel(), same ? &hint->kernel : nullptr);
    const auto metadata = reader.getMetadata();
    same = same && metadata.size() == hint->metadata.size();
    metadata_.clear();
    for (unsigned i = 0; i < metadata.size(); ++i) {
      const auto entry = metadata[i];
      const auto name = text(entry.getName(), same ? &hint->metadata[i].name : nullptr);
      const auto value = text(entry.getValue(), same ? &hint->metadata[i].value : nullptr);
      metadata_.push_back(detail::MetadataView{name, value});
    }
    const auto activities = reader.getExchangeActivities();
    same = same && activities.size() == hint->exchange_activities.size();
    activities_.clear();
    for (unsigned i = 0; i < activities.size(); ++i) {
      const auto activity = activities[i];
      const ProfileExchangeActivity* expected = same ? &hint->exchange_activities[i] : nullptr;
      const auto kind = scalar(static_cast<std::uint16_t>(activity.getKind()),
                               same ? static_cast<std::uint16_t>(expected->kind) : 0);
      if (!same) (void)detail::activity_kind(kind);  // throws PackageError SchemaEnum
      const auto start = scalar(activity.getStartCycle(), same ? expected->start_cycle : 0);
      const auto end = scalar(activity.getEndCycle(), same ? expected->end_cycle : 0);
      activities_.push_back(detail::ActivityView{kind, start, end});
    }
    view.metadata = metadata_;
    view.exchange_activities = activities_;
    view.exchange_event_cycles =
        scalar(reader.getExchangeEventCycles(), same ? hint->exchange_event_cycles : 0);
    if (same) return nullptr;
    return interner_.intern(view);
  }

  detail::StepInterner interner_;
  std::vector<detail::MetadataView> metadata_;  // scratch, reused for every step
  std::vector<detail::ActivityView> activities_;
};

}  // namespace

ProfileReport ProfileReport::read(mox_base::File input) {
  return read(detail::read_message_file(std::move(input)));
}

ProfileReport ProfileReport::read(const mox_base::SharedBytes& message) {
  const mox_base::SharedBytes storage = detail::aligned(message);
  return detail::with_message(storage, [](capnp::MessageReader& reader) {
    return ReportReader().read(reader.getRoot<schema::Profile>());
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
