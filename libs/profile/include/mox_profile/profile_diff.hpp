// Two profiles compared group by group: the same query over both, groups matched
// by name, each with both sides' figures, the relative change of its mean sample
// and a rank test on its sample durations deciding whether the change is real.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mox_base/json.hpp>
#include <mox_package/profile_report.hpp>
#include <mox_profile/query.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mox_profile {

enum class DiffStatus { Regressed, Improved, Added, Removed, Unchanged };
enum class DiffSortBy { Change, PhaseCycles, WorkCycles, Name };

std::string_view status_name(DiffStatus status);

struct DiffOptions {
  DiffSortBy sort_by = DiffSortBy::Change;
  std::optional<std::size_t> limit = 20;  // at most this many groups listed
  double threshold_percent = 2.0;         // smallest change of the mean that counts
  double alpha = 0.01;                    // largest p-value that counts
};

// A side needs this many samples of a group for the group to be called regressed
// or improved.
inline constexpr std::size_t kMinimumDiffSamples = 4;

struct GroupDiff {
  std::string name;
  DiffStatus status = DiffStatus::Unchanged;
  std::optional<GroupSummary> base;  // absent for added groups; durations released
  std::optional<GroupSummary> next;  // absent for removed groups; durations released
  std::optional<double> change;      // (new mean - base mean) / base mean, on both sides only
  std::optional<double> p_value;     // two-sided Mann-Whitney U, on both sides only
};

struct DiffSide {
  std::uint64_t clock_hz = 0;
  std::size_t sample_count = 0;
  std::size_t matched_sample_count = 0;
  std::uint64_t work_cycles = 0;  // over every matched sample
};

struct ProfileDiff {
  DiffSide base;
  DiffSide next;
  std::size_t group_count = 0;  // groups on either side, before the limit
  std::size_t regressed = 0;
  std::size_t improved = 0;
  std::size_t added = 0;
  std::size_t removed = 0;
  std::vector<GroupDiff> groups;       // listed groups in the options' order
  std::vector<GroupDiff> regressions;  // every regressed group, largest change first
};

// The diff of two query results made with Query::keep_durations. Their grouping
// and filters are the caller's; their own sort and limit do not matter.
ProfileDiff diff_queries(QueryReport base, QueryReport next, const DiffOptions& options = {});

// `query` run over both reports (its sort, limit and sample listing are ignored;
// durations are kept), then diff_queries.
ProfileDiff diff_profiles(const mox_package::ProfileReport& base,
                          const mox_package::ProfileReport& next, Query query,
                          const DiffOptions& options = {});

// Pretty-printed JSON: "base", "new" (each "clockHz", "sampleCount",
// "matchedSampleCount", "workCycles"), the counts, and "groups", each with "name",
// "status", "change", "pValue" (null when a side is missing) and "base" and "new"
// (the group's figures, or null).
void write_json(const ProfileDiff& diff, mox_base::JsonWriter& out);

}  // namespace mox_profile
