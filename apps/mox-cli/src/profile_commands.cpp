// profile-inspect, profile-extract, profile-calibrate, profile-query, profile-export.
#include <fmt/format.h>

#include <mox_base/error.hpp>
#include <mox_base/file.hpp>
#include <mox_base/json.hpp>
#include <mox_package/application.hpp>
#include <mox_package/profile_report.hpp>
#include <mox_profile/calibration.hpp>
#include <mox_profile/exchange_activity.hpp>
#include <mox_profile/query.hpp>

#include "handlers.hpp"
#include "report.hpp"
#include "trace_events.hpp"

namespace mox_stack {
namespace {

mox_package::ProfileReport read_profile(const Path& path) {
  return mox_package::ProfileReport::read(mox_base::File::open_read(path));
}

mox_profile::StepKind step_kind(ProfileKind kind) {
  switch (kind) {
    case ProfileKind::Compute:
      return mox_profile::StepKind::Compute;
    case ProfileKind::Exchange:
      return mox_profile::StepKind::Exchange;
    case ProfileKind::Synchronization:
      return mox_profile::StepKind::Synchronization;
    case ProfileKind::Idle:
      return mox_profile::StepKind::Idle;
  }
  return mox_profile::StepKind::Compute;
}

mox_profile::GroupBy group_by(ProfileGroup group) {
  switch (group) {
    case ProfileGroup::Kind:
      return mox_profile::GroupBy::Kind;
    case ProfileGroup::Kernel:
      return mox_profile::GroupBy::Kernel;
    case ProfileGroup::Operation:
      return mox_profile::GroupBy::Operation;
    case ProfileGroup::Phase:
      return mox_profile::GroupBy::Phase;
    case ProfileGroup::Tile:
      return mox_profile::GroupBy::Tile;
  }
  return mox_profile::GroupBy::Kernel;
}

mox_profile::SortBy sort_by(ProfileSort sort) {
  switch (sort) {
    case ProfileSort::PhaseCycles:
      return mox_profile::SortBy::PhaseCycles;
    case ProfileSort::WorkCycles:
      return mox_profile::SortBy::WorkCycles;
    case ProfileSort::MaximumCycles:
      return mox_profile::SortBy::MaximumCycles;
    case ProfileSort::Samples:
      return mox_profile::SortBy::Samples;
    case ProfileSort::Name:
      return mox_profile::SortBy::Name;
  }
  return mox_profile::SortBy::PhaseCycles;
}

mox_profile::Query build_query(const ProfileQuery& command) {
  mox_profile::Query query;
  query.group_by = group_by(command.group_by);
  query.sort_by = sort_by(command.sort_by);
  if (command.kind) query.kind = step_kind(*command.kind);
  query.kernel = command.kernel;
  query.operation_contains = command.operation_contains;
  query.tiles.insert(command.tile.begin(), command.tile.end());
  query.phases.insert(command.phase.begin(), command.phase.end());
  query.at_offset = command.at_offset;
  query.shared_clock = command.shared_clock;
  if (command.limit != 0) query.limit = static_cast<std::size_t>(command.limit);
  query.sample_limit = static_cast<std::size_t>(command.samples);
  return query;
}

}  // namespace

void profile_inspect(const ProfileInspect& command) {
  const auto report = read_profile(command.profile);
  const std::uint64_t samples = report.sample_count();
  const auto summary = mox_profile::exchange_activity_summary(report);
  print_line(
      fmt::format("clockHz={} tiles={} samples={} exchangeSamples={} describedExchangeSamples={} "
                  "sendIntervals={} receiveIntervals={} estimatedSendWorkCycles={} "
                  "estimatedReceiveWorkCycles={} estimatedSimultaneousWorkCycles={} "
                  "estimatedExchangeIdleWorkCycles={} measuredExchangePhaseCycles={} "
                  "scheduledExchangeEventCycles={} exchangeArrivalWaitCycles={} "
                  "exchangePhaseBoundaryCycles={}",
                  report.clock_hz(), report.tiles().size(), samples, summary.exchange_samples,
                  summary.described_samples, summary.send_intervals, summary.receive_intervals,
                  summary.estimated_send_work_cycles, summary.estimated_receive_work_cycles,
                  summary.estimated_simultaneous_work_cycles, summary.estimated_idle_work_cycles,
                  summary.measured_phase_cycles, summary.scheduled_event_cycles,
                  summary.arrival_wait_cycles, summary.phase_boundary_cycles));
}

void profile_extract(const ProfileExtract& command) {
  const auto app = mox_package::Application::read(mox_base::File::open_read(command.package));
  const auto output = mox_base::read_file(command.device_output);
  const auto report = app.profile_report(output.span(), command.clock_hz);
  // The report reaches the output path only once it is written whole.
  auto file = mox_base::OutputFile::create(command.output);
  report.write(file.fd());
  file.commit();
  print_line(fmt::format("package={} deviceOutputBytes={} tiles={} profile={}",
                         display_path(command.package), output.size(), report.tiles().size(),
                         display_path(command.output)));
}

void profile_calibrate(const ProfileCalibrate& command) {
  std::vector<mox_package::ProfileReport> reports;
  reports.reserve(command.profiles.size());
  for (const auto& path : command.profiles) {
    auto file = mox_base::File::open_read(path);
    try {
      reports.push_back(mox_package::ProfileReport::read(std::move(file)));
    } catch (...) {
      mox_base::throw_with_cause(std::runtime_error(fmt::format("reading {}", display_path(path))),
                                 std::current_exception());
    }
  }
  const auto database = mox_profile::calibrate_profiles(reports, command.target, command.build_id);
  mox_base::write_file_atomic(command.output, mox_base::pretty_json(to_json(database)));
  print_line(fmt::format("profiles={} measurements={} output={}", command.profiles.size(),
                         database.measurements.size(), display_path(command.output)));
}

void profile_query(const ProfileQuery& command) {
  const auto report = read_profile(command.profile);
  const auto result = mox_profile::query(report, build_query(command));
  if (command.json) {
    // Streamed: the text of millions of samples is never held whole.
    {
      mox_base::JsonWriter out(stdout);
      mox_profile::write_json(result, out);
    }
    print_line("");
    return;
  }
  print_line(fmt::format("tiles={} matched={}/{} spanCycles={} spanMs={:.6f}", result.tile_count,
                         result.matched_sample_count, result.sample_count,
                         result.profile_span_cycles, result.profile_span_ms));
  for (const auto& group : result.groups) {
    print_line(fmt::format(
        "name={} phases={} tiles={} samples={} timelineCycles={} workCycles={} range={}..{} "
        "p95={} max={}",
        mox_stack::quoted(group.name), group.phase_count, group.tile_count, group.sample_count,
        group.phase_cycles, group.work_cycles, group.first_offset, group.last_offset,
        group.p95_cycles, group.maximum_cycles));
  }
  // Each listed sample is formatted from the profile as it is printed.
  for (std::size_t i = 0; i < result.samples.size(); ++i) {
    const auto sample = result.samples[i];
    print_line(fmt::format(
        "sample tile={} range={}..{} cycles={} phase={}/{} operation={} kernel={}",
        sample.physical_tile, sample.offset,
        sample.offset + static_cast<std::uint64_t>(sample.duration), sample.duration, sample.phase,
        sample.epoch, mox_stack::quoted(sample.operation), mox_stack::quoted(sample.kernel)));
  }
}

void profile_export(const ProfileExport& command) {
  const auto report = read_profile(command.profile);
  // Streamed into a temporary file that replaces the output only once it is whole.
  auto file = mox_base::OutputFile::create(command.output);
  const auto counts = write_trace_events(report, [&file](std::string_view text) {
    file.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  });
  file.commit();
  print_line(fmt::format("profile={} tiles={} events={} output={}", display_path(command.profile),
                         counts.tiles, counts.events, display_path(command.output)));
}

}  // namespace mox_stack
