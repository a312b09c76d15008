// ProfileReport::read and ProfileReport::write.
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <mox_package/profile.capnp.h>

#include <mox_package/package_error.hpp>
#include <mox_package/profile_report.hpp>
#include <mox_package/step_writer.hpp>

#include "capnp_convert.hpp"
#include "step_interner.hpp"

namespace mox_package {
namespace {

namespace schema = ::mox_schema::profile;

// Reads every tile and sample in file order. Each field of a step is fetched from
// the message once, into a view. A tile usually runs the same program as some tile
// before it, so the step that followed the previous sample's step last time is
// compared first; otherwise the interner finds the step by content. The view is
// converted into a model step, its text checked, only when the step is new.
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
    for (auto tile : tiles) report.tiles.push_back(read_tile(tile));
    report.clock_hz = root.getClockHz();
    return report;
  }

 private:
  using Id = detail::StepInterner::Id;
  static constexpr Id kNoStep = detail::StepInterner::kNoStep;

  TileProfile read_tile(schema::TileProfile::Reader reader) {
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
      tile.samples.push_back(
          CycleSample{interner_.step(id), sample.getStartCycle(), sample.getEndCycle()});
    }
    tile.physical_tile = reader.getPhysicalTile();
    return tile;
  }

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

  detail::StepInterner interner_;
  Id first_of_last_tile_ = kNoStep;  // predicts the first step of the next tile
  detail::StepView view_;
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
