// profile-inspect, profile-extract, profile-calibrate, profile-query, profile-diff,
// profile-export.
#include <fmt/format.h>

#include <cstdio>
#include <mox_base/error.hpp>
#include <mox_base/file.hpp>
#include <mox_base/json.hpp>
#include <mox_package/application.hpp>
#include <mox_package/profile_report.hpp>
#include <mox_profile/calibration.hpp>
#include <mox_profile/exchange_activity.hpp>
#include <mox_profile/profile_diff.hpp>
#include <mox_profile/query.hpp>

#include "handlers.hpp"
#include "report.hpp"
#include "trace_events.hpp"

namespace mox_stack {
namespace {

// Failures pass through without added context; read_profile_of_pair wraps this where two files
// could be confused.
mox_package::ProfileReport read_profile(const Path& path) {
  return mox_package::ProfileReport::read(mox_base::File::open_read(path));
}

// Translates the command line's enum to the library's, so that neither depends on the other's
// numbering. The switch has no default label, which lets compilers warn when an enumerator is
// added but not mapped. The return after it serves values outside the listed ones. The other enum
// translations here work the same way.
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

// A value outside the listed ones groups by kernel.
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

// A value outside the listed ones sorts by phase cycles.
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

// The grouping and filters profile-query and profile-diff share.
template <typename Command>
mox_profile::Query grouping_and_filters(const Command& command) {
  // Command is a template parameter because the fields are matched by name: a command struct that
  // lacks one of those read here fails to compile. Settings not assigned here keep the values
  // Query starts with, and build_query adds those that only profile-query has.
  mox_profile::Query query;
  query.group_by = group_by(command.group_by);
  // Without a requested kind the query's own starting value stays in place. The conversion needs a
  // value, so the optional is tested before it is dereferenced.
  if (command.kind) query.kind = step_kind(*command.kind);
  query.kernel = command.kernel;
  query.operation_contains = command.operation_contains;
  query.tiles.insert(command.tile.begin(), command.tile.end());
  query.phases.insert(command.phase.begin(), command.phase.end());
  query.shared_clock = command.shared_clock;
  return query;
}

mox_profile::Query build_query(const ProfileQuery& command) {
  mox_profile::Query query = grouping_and_filters(command);
  query.sort_by = sort_by(command.sort_by);
  query.at_offset = command.at_offset;
  // A limit of 0 is not passed on: the query keeps the limit it was constructed with. profile_diff
  // treats 0 differently and clears its limit.
  if (command.limit != 0) query.limit = static_cast<std::size_t>(command.limit);
  // Unlike the limit above, a sample count of 0 is handed over as 0.
  query.sample_limit = static_cast<std::size_t>(command.samples);
  return query;
}

// A value outside the listed ones sorts by change.
mox_profile::DiffSortBy diff_sort_by(ProfileDiffSort sort) {
  switch (sort) {
    case ProfileDiffSort::Change:
      return mox_profile::DiffSortBy::Change;
    case ProfileDiffSort::PhaseCycles:
      return mox_profile::DiffSortBy::PhaseCycles;
    case ProfileDiffSort::WorkCycles:
      return mox_profile::DiffSortBy::WorkCycles;
    case ProfileDiffSort::Name:
      return mox_profile::DiffSortBy::Name;
  }
  return mox_profile::DiffSortBy::Change;
}

// A profile of a pair, whose failures name which one it was.
mox_package::ProfileReport read_profile_of_pair(const Path& path, std::string_view role) {
  // The original exception travels along as the cause, so error_chain lists both messages: first
  // which profile of the pair failed, then why. The call to std::current_exception has to stay
  // inside the handler, since outside one it returns null.
  try {
    return read_profile(path);
  } catch (...) {
    mox_base::throw_with_cause(
        std::runtime_error(fmt::format("reading {} profile {}", role, display_path(path))),
        std::current_exception());
  }
}

// A relative change as a signed percentage with one decimal, "n/a" when unknown.
std::string percent(std::optional<double> change) {
  if (!change) return "n/a";
  // The input is a fraction, not a percentage: 0.125 prints as +12.5% and -0.5 as -50.0%. The plus
  // sign is forced so that growth and shrinkage look distinct.
  return fmt::format("{:+.1f}%", *change * 100.0);
}

std::optional<double> relative_change(std::uint64_t base, std::uint64_t next) {
  // Growth from zero has no ratio, so the result is empty and percent prints it as n/a.
  if (base == 0) return std::nullopt;
  // Both counts become doubles before the subtraction, because unsigned arithmetic would wrap when
  // the count falls. From 200 to 150 this gives -50 / 200 = -0.25.
  return (static_cast<double>(next) - static_cast<double>(base)) / static_cast<double>(base);
}

}  // namespace

// Takes the clock, tile and sample figures from the report itself and the exchange figures from
// one summary call, then prints a single line. The arguments must follow the order of the names in
// the format string: swapping two integers would still compile but would mislabel both.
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

// Combines a package with the raw output of a device run: the package's Application interprets the
// bytes and builds the report. The clock rate comes from the command, and the closing line is
// printed only after the commit.
void profile_extract(const ProfileExtract& command) {
  const auto app = mox_package::Application::read(mox_base::File::open_read(command.package),
                                                  mox_package::Application::PlanUse::Steps);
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

// Loads all the profiles before calibrating, because calibrate_profiles takes them together;
// memory use therefore grows with their number. Any file that fails ends the command before the
// output is written.
void profile_calibrate(const ProfileCalibrate& command) {
  std::vector<mox_package::ProfileReport> reports;
  reports.reserve(command.profiles.size());
  for (const auto& path : command.profiles) {
    // Opening stays outside the try, so only failures while reading the contents gain the "reading
    // ..." context.
    auto file = mox_base::File::open_read(path);
    try {
      reports.push_back(mox_package::ProfileReport::read(std::move(file)));
    } catch (...) {
      mox_base::throw_with_cause(std::runtime_error(fmt::format("reading {}", display_path(path))),
                                 std::current_exception());
    }
  }
  const auto database = mox_profile::calibrate_profiles(reports, command.target, command.build_id);
  // The inner scope ends the writer's lifetime before the finished text is passed to
  // write_file_atomic.
  std::string text;
  {
    mox_base::JsonWriter out(text);
    mox_profile::write_json(database, out);
  }
  mox_base::write_file_atomic(command.output, text);
  print_line(fmt::format("profiles={} measurements={} output={}", command.profiles.size(),
                         database.measurements.size(), display_path(command.output)));
}

void profile_query(const ProfileQuery& command) {
  const auto report = read_profile(command.profile);
  const auto result = mox_profile::query(report, build_query(command));
  if (command.json) {
    // Streamed: the text of millions of samples is never held whole.
    {
      // The writer is confined to this scope, so it is destroyed before the print_line call that
      // follows the document.
      mox_base::JsonWriter out(stdout);
      mox_profile::write_json(result, out);
    }
    print_line("");
    return;
  }
  print_line(fmt::format("tiles={} matched={}/{} spanCycles={} spanMs={:.6f}", result.tile_count,
                         result.matched_sample_count, result.sample_count,
                         result.profile_span_cycles, result.profile_span_ms));
  // Groups are printed in the order the query result holds them; nothing is sorted or cut here, as
  // build_query has already passed on the sort order and the limits.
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
    // A sample stores an offset and a duration, so the end of its range is computed here: offset
    // 1000 with duration 250 prints range=1000..1250. The duration is widened first so that the
    // sum is taken in 64 bits.
    print_line(fmt::format(
        "sample tile={} range={}..{} cycles={} phase={}/{} operation={} kernel={}",
        sample.physical_tile, sample.offset,
        sample.offset + static_cast<std::uint64_t>(sample.duration), sample.duration, sample.phase,
        sample.epoch, mox_stack::quoted(sample.operation), mox_stack::quoted(sample.kernel)));
  }
}

// Reads both profiles, compares them under one shared query, and prints the result as JSON or as
// text. The regression check comes last and applies to both forms, so the full comparison has been
// printed by the time it makes the command fail.
void profile_diff(const ProfileDiff& command) {
  const auto base = read_profile_of_pair(command.base, "base");
  const auto next = read_profile_of_pair(command.next, "new");
  mox_profile::DiffOptions options;
  options.sort_by = diff_sort_by(command.sort_by);
  if (command.limit != 0) {
    options.limit = static_cast<std::size_t>(command.limit);
  } else {
    // Here 0 means no limit: the reset clears whatever limit DiffOptions starts with, which merely
    // skipping the assignment would leave in force.
    options.limit.reset();
  }
  options.threshold_percent = command.threshold;
  options.alpha = command.alpha;
  const auto diff = mox_profile::diff_profiles(base, next, grouping_and_filters(command), options);

  if (command.json) {
    {
      mox_base::JsonWriter out(stdout);
      mox_profile::write_json(diff, out);
    }
    print_line("");
  } else {
    // Cycles are compared as they are; differing clocks are named on the first line.
    const std::string clock =
        diff.base.clock_hz == diff.next.clock_hz
            ? std::string()
            : fmt::format(" clockHz={}->{}", diff.base.clock_hz, diff.next.clock_hz);
    print_line(fmt::format(
        "base={} new={} groups={} regressed={} improved={} added={} removed={} "
        "workCycles={}->{} change={}{}",
        display_path(command.base), display_path(command.next), diff.group_count, diff.regressed,
        diff.improved, diff.added, diff.removed, diff.base.work_cycles, diff.next.work_cycles,
        percent(relative_change(diff.base.work_cycles, diff.next.work_cycles)), clock));
    for (const auto& group : diff.groups) {
      // The member pointer selects which count to print, so one helper serves both sample counts
      // and p95 cycles. A group missing from one profile has an empty side, shown as 0: one found
      // only in the new profile with 12 samples prints samples=0->12.
      const auto figure = [](const std::optional<mox_profile::GroupSummary>& side, auto field) {
        return side ? fmt::format("{}", (*side).*field) : std::string("0");
      };
      // Separate from figure because the mean is printed with one decimal; a missing side is still
      // a plain 0.
      const auto mean = [](const std::optional<mox_profile::GroupSummary>& side) {
        return side ? fmt::format("{:.1f}", side->mean_cycles) : std::string("0");
      };
      print_line(fmt::format(
          "group name={} status={} samples={}->{} meanCycles={}->{} change={} p95Cycles={}->{} "
          "p={}",
          mox_stack::quoted(group.name), mox_profile::status_name(group.status),
          figure(group.base, &mox_profile::GroupSummary::sample_count),
          figure(group.next, &mox_profile::GroupSummary::sample_count), mean(group.base),
          mean(group.next), percent(group.change),
          figure(group.base, &mox_profile::GroupSummary::p95_cycles),
          figure(group.next, &mox_profile::GroupSummary::p95_cycles),
          group.p_value ? fmt::format("{:.4g}", *group.p_value) : std::string("n/a")));
    }
  }

  // Tests diff.regressions rather than the printed diff.groups. Throwing is what gives the run its
  // failure status, as main turns an exception into exit status 1.
  if (command.fail_on_regression && !diff.regressions.empty()) {
    std::string names;
    for (const auto& group : diff.regressions) {
      // The separator goes before each name but the first, so the list has no trailing comma.
      if (!names.empty()) names += ", ";
      names += fmt::format("{} ({})", mox_stack::quoted(group.name), percent(group.change));
    }
    throw std::runtime_error(
        fmt::format("{} groups regressed: {}", diff.regressions.size(), names));
  }
}

void profile_export(const ProfileExport& command) {
  // Checked before the profile is read, so a bad range fails without that work or an output file.
  // Equal bounds are refused too: 100 to 100 fails, 100 to 101 passes.
  if (command.from && command.to && *command.to <= *command.from) {
    throw std::invalid_argument("--to must be above --from");
  }
  const auto report = read_profile(command.profile);
  TraceSelection selection;
  selection.tiles = command.tiles.ranges;
  // A missing lower bound becomes 0, while a missing upper bound is passed on as missing.
  selection.from = command.from.value_or(0);
  selection.to = command.to;
  // Streamed into a temporary file that replaces the output only once it is whole.
  auto file = mox_base::OutputFile::create(command.output);
  // Counts the bytes as the callback writes them, since the text is streamed and its total size is
  // not known beforehand; the size warning below depends on it.
  std::uint64_t bytes = 0;
  const auto counts = write_trace_events(
      report,
      [&](std::string_view text) {
        // The file takes bytes, so the characters are viewed as such without copying them.
        file.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        bytes += text.size();
      },
      selection);
  file.commit();
  // Browser viewers read a trace into one JavaScript string, which cannot hold more.
  constexpr std::uint64_t kBrowserLimit = std::uint64_t{512} << 20;
  // The comparison is strict, so a trace of exactly 512 MiB gives no warning.
  if (bytes > kBrowserLimit) {
    // This goes to standard error, apart from the result line, and does not fail the command: the
    // file is already committed. The shift by 20 turns bytes into whole MiB, rounding down, so
    // 600000000 bytes are shown as 572 MiB.
    std::fputs(fmt::format("warning: {} is {} MiB; browser trace viewers cannot open more than "
                           "512 MiB: narrow the export with --tiles, --from and --to\n",
                           display_path(command.output), bytes >> 20)
                   .c_str(),
               stderr);
  }
  print_line(fmt::format("profile={} tiles={} events={} output={}", display_path(command.profile),
                         counts.tiles, counts.events, display_path(command.output)));
}

}  // namespace mox_stack
