/*
 * Compares two query reports group by group, matching groups by name, and marks each as added,
 * removed, regressed, improved or unchanged. diff_profiles runs the same query on both profiles
 * without limits and with durations kept; diff_queries pairs the groups, lets compare judge those
 * present on both sides, counts the outcomes and orders the list. The counts and the list of
 * regressions cover the groups of both reports, and only the final list is cut to the limit.
 * write_json puts the result into text form.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <mox_profile/mann_whitney.hpp>
#include <mox_profile/profile_diff.hpp>
#include <unordered_map>
#include <utility>

namespace mox_profile {
namespace {

// Work is summed over the groups in the report, so a report already cut to a limit would give too
// small a total.
DiffSide side_of(const QueryReport& report) {
  DiffSide side;
  side.clock_hz = report.clock_hz;
  side.sample_count = report.sample_count;
  side.matched_sample_count = report.matched_sample_count;
  for (const auto& group : report.groups) side.work_cycles += group.work_cycles;
  return side;
}

// Needs both sides present, and leaves the status as it was unless sample count, significance and
// threshold are all met. The change is a fraction of the base mean: 200 to 230 cycles gives 0.15,
// compared with the threshold as 15 percent.
void compare(GroupDiff& diff, const DiffOptions& options) {
  const GroupSummary& base = *diff.base;
  const GroupSummary& next = *diff.next;
  diff.change = (next.mean_cycles - base.mean_cycles) / base.mean_cycles;
  // The test walks both lists as ascending runs and throws on an empty one, so the durations must
  // be kept and sorted by the query.
  diff.p_value = mann_whitney(base.durations, next.durations).p_value;
  // Change and p-value are already set here: too few samples withhold only the verdict.
  if (base.sample_count < kMinimumDiffSamples || next.sample_count < kMinimumDiffSamples) return;
  // Negated so that a NaN p-value also leaves the status alone.
  if (!(*diff.p_value < options.alpha)) return;
  const double percent = *diff.change * 100.0;
  if (percent > options.threshold_percent) {
    diff.status = DiffStatus::Regressed;
  } else if (percent < -options.threshold_percent) {
    diff.status = DiffStatus::Improved;
  }
}

// The change a group is ordered by: added groups grew the most, removed ones the least.
double change_key(const GroupDiff& diff) {
  // Only compare sets the change, so a group without one exists on a single side.
  if (diff.change) return *diff.change;
  return diff.next ? std::numeric_limits<double>::infinity()
                   : -std::numeric_limits<double>::infinity();
}

// The larger side's figure, for ordering by cycles.
std::uint64_t larger(const GroupDiff& diff, std::uint64_t GroupSummary::*field) {
  // A missing side counts as 0, so an added or removed group ranks by the side it has.
  return std::max(diff.base ? (*diff.base).*field : 0, diff.next ? (*diff.next).*field : 0);
}

bool listed_before(const GroupDiff& a, const GroupDiff& b, DiffSortBy sort_by) {
  switch (sort_by) {
    case DiffSortBy::Change:
      // Two added groups both have an infinite key, compare equal here and fall through to the
      // name.
      if (change_key(a) != change_key(b)) return change_key(a) > change_key(b);
      break;
    case DiffSortBy::PhaseCycles: {
      const auto x = larger(a, &GroupSummary::phase_cycles);
      const auto y = larger(b, &GroupSummary::phase_cycles);
      if (x != y) return x > y;
      break;
    }
    case DiffSortBy::WorkCycles: {
      const auto x = larger(a, &GroupSummary::work_cycles);
      const auto y = larger(b, &GroupSummary::work_cycles);
      if (x != y) return x > y;
      break;
    }
    case DiffSortBy::Name:
      break;
  }
  return a.name < b.name;
}

void write_summary(const std::optional<GroupSummary>& group, mox_base::JsonWriter& out) {
  if (!group) {
    out.null();
    return;
  }
  out.begin_object();
  out.key("sampleCount").unsigned_number(group->sample_count);
  out.key("tileCount").unsigned_number(group->tile_count);
  out.key("phaseCount").unsigned_number(group->phase_count);
  out.key("phaseCycles").unsigned_number(group->phase_cycles);
  out.key("workCycles").unsigned_number(group->work_cycles);
  out.key("meanCycles").real(group->mean_cycles);
  out.key("p50Cycles").unsigned_number(group->p50_cycles);
  out.key("p95Cycles").unsigned_number(group->p95_cycles);
  out.key("maximumCycles").unsigned_number(group->maximum_cycles);
  out.end_object();
}

void write_side(const DiffSide& side, mox_base::JsonWriter& out) {
  out.begin_object();
  out.key("clockHz").unsigned_number(side.clock_hz);
  out.key("sampleCount").unsigned_number(side.sample_count);
  out.key("matchedSampleCount").unsigned_number(side.matched_sample_count);
  out.key("workCycles").unsigned_number(side.work_cycles);
  out.end_object();
}

void optional_real(const std::optional<double>& value, mox_base::JsonWriter& out) {
  if (value) {
    out.real(*value);
  } else {
    out.null();
  }
}

}  // namespace

std::string_view status_name(DiffStatus status) {
  switch (status) {
    case DiffStatus::Regressed:
      return "regressed";
    case DiffStatus::Improved:
      return "improved";
    case DiffStatus::Added:
      return "added";
    case DiffStatus::Removed:
      return "removed";
    case DiffStatus::Unchanged:
      return "unchanged";
  }
  return "unchanged";
}

// Takes the reports by value because the group summaries are moved out of them into the result.
ProfileDiff diff_queries(QueryReport base, QueryReport next, const DiffOptions& options) {
  ProfileDiff result;
  result.base = side_of(base);
  result.next = side_of(next);
  std::vector<GroupDiff> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (auto& group : base.groups) {
    // Positions are stored rather than pointers, since the vector may reallocate as it grows.
    index.emplace(group.name, groups.size());
    GroupDiff diff;
    diff.name = group.name;
    // Holds until the loop over the newer report meets the same name.
    diff.status = DiffStatus::Removed;
    diff.base = std::move(group);
    groups.push_back(std::move(diff));
  }
  for (auto& group : next.groups) {
    const auto found = index.find(group.name);
    if (found == index.end()) {
      GroupDiff diff;
      diff.name = group.name;
      diff.status = DiffStatus::Added;
      diff.next = std::move(group);
      groups.push_back(std::move(diff));
      continue;
    }
    GroupDiff& diff = groups[found->second];
    diff.status = DiffStatus::Unchanged;
    diff.next = std::move(group);
    compare(diff, options);
  }
  for (auto& diff : groups) {
    // The durations served only compare; dropping them now keeps the sorts and the copies into
    // regressions light.
    if (diff.base) diff.base->durations = {};
    if (diff.next) diff.next->durations = {};
    result.regressed += diff.status == DiffStatus::Regressed;
    result.improved += diff.status == DiffStatus::Improved;
    result.added += diff.status == DiffStatus::Added;
    result.removed += diff.status == DiffStatus::Removed;
  }
  result.group_count = groups.size();

  // Sorted by change first, so regressions come out worst first whatever order the caller asked
  // for.
  std::sort(groups.begin(), groups.end(), [](const GroupDiff& a, const GroupDiff& b) {
    return listed_before(a, b, DiffSortBy::Change);
  });
  for (const auto& diff : groups) {
    if (diff.status == DiffStatus::Regressed) result.regressions.push_back(diff);
  }
  std::sort(groups.begin(), groups.end(), [&](const GroupDiff& a, const GroupDiff& b) {
    return listed_before(a, b, options.sort_by);
  });
  // Cut last, after the counts and regressions have been taken from the full list.
  if (options.limit && groups.size() > *options.limit) groups.resize(*options.limit);
  result.groups = std::move(groups);
  return result;
}

ProfileDiff diff_profiles(const mox_package::ProfileReport& base,
                          const mox_package::ProfileReport& next, Query query,
                          const DiffOptions& options) {
  // A group cut from one report by its limit would otherwise show up as added or removed.
  query.limit.reset();
  query.sample_limit = 0;
  query.keep_durations = true;
  // One query at a time, each on every worker.
  QueryReport base_report = mox_profile::query(base, query);
  QueryReport next_report = mox_profile::query(next, query);
  return diff_queries(std::move(base_report), std::move(next_report), options);
}

// Change and p-value are null for a group found on one side only, as is the summary of the side it
// lacks.
void write_json(const ProfileDiff& diff, mox_base::JsonWriter& out) {
  out.begin_object();
  out.key("base");
  write_side(diff.base, out);
  out.key("new");
  write_side(diff.next, out);
  out.key("groupCount").unsigned_number(diff.group_count);
  out.key("regressed").unsigned_number(diff.regressed);
  out.key("improved").unsigned_number(diff.improved);
  out.key("added").unsigned_number(diff.added);
  out.key("removed").unsigned_number(diff.removed);
  out.key("groups").begin_array();
  for (const auto& group : diff.groups) {
    out.begin_object();
    out.key("name").string(group.name);
    out.key("status").string(status_name(group.status));
    out.key("change");
    optional_real(group.change, out);
    out.key("pValue");
    optional_real(group.p_value, out);
    out.key("base");
    write_summary(group.base, out);
    out.key("new");
    write_summary(group.next, out);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

}  // namespace mox_profile
