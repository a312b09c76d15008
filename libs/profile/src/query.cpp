#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mox_profile/query.hpp>
#include <mox_profile/step_table.hpp>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "large_buffer.hpp"

namespace mox_profile {
namespace {

using mox_package::CycleSample;
using mox_package::ProfileStep;

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
using Listed = SampleListing::Entry;

// A group's running totals; its samples' intervals and durations sit in the
// shared list of matches.
struct Accumulator {
  std::string name;
  std::map<std::string, std::string> dimensions;
  std::unordered_set<std::uint32_t> tiles;
  std::unordered_set<std::uint64_t> phases;  // (phase << 32) | epoch
  std::uint64_t work_cycles = 0;
  std::uint64_t first_offset = 0;
  std::uint64_t last_offset = 0;
  std::size_t last_tile_index = kNone;  // skips re-inserting the tile of a run of samples
};

struct GroupKey {
  std::string name;
  std::map<std::string, std::string> dimensions;
};

GroupKey group_key(const Query& query, const ProfileStep& step, std::uint32_t physical_tile) {
  switch (query.group_by) {
    case GroupBy::Kind:
      return {std::string(kind_name(kind_of(step))), {}};
    case GroupBy::Kernel:
      return {step.kernel.empty() ? std::string("(no kernel)") : step.kernel, {}};
    case GroupBy::Operation:
      return {step.operation, {}};
    case GroupBy::Phase:
      return {fmt::format("phase {}/{}", step.phase, step.epoch),
              {{"phase", std::to_string(step.phase)}, {"epoch", std::to_string(step.epoch)}}};
    case GroupBy::Tile:
      return {fmt::format("tile {}", physical_tile),
              {{"physicalTile", std::to_string(physical_tile)}}};
    case GroupBy::Metadata: {
      const std::string key = query.metadata_key.value_or(std::string());
      std::string value = "(missing)";
      for (const auto& entry : step.metadata) {
        if (entry.name == key) {
          value = entry.value;
          break;
        }
      }
      return {value, {{"metadataKey", key}, {"metadataValue", value}}};
    }
  }
  return {};
}

// Filters that depend on the step alone, evaluated once per distinct step.
bool step_passes(const Query& query, const ProfileStep& step, StepKind kind) {
  if (query.kind && *query.kind != kind) return false;
  if (query.kernel && step.kernel != *query.kernel) return false;
  if (query.operation_contains &&
      step.operation.find(*query.operation_contains) == std::string::npos) {
    return false;
  }
  if (!query.phases.empty() && !query.phases.contains(step.phase)) return false;
  for (const auto& filter : query.metadata) {
    const bool found = std::any_of(step.metadata.begin(), step.metadata.end(), [&](const auto& e) {
      return e.name == filter.name && (!filter.value || e.value == *filter.value);
    });
    if (!found) return false;
  }
  return true;
}

// One matched sample. Cropped starts are below 2^32 (offsets are u32 distances from
// the origin), so 12 bytes hold it. All matches share one list with room for every
// sample, whose memory is touched only as it fills: no regrowth, no copies.
struct Match {
  std::uint32_t group;
  std::uint32_t start;
  std::uint32_t cycles;
};

struct StepMemo {
  bool passes = false;
  std::size_t group = kNone;           // the step's group when it does not depend on the tile
  std::size_t phase_recorded = kNone;  // group whose phase set already holds this step's pair
};

// A matched sample's visible interval, within its group's run.
struct Interval {
  std::uint32_t start;
  std::uint32_t cycles;
};

// Each group's intervals as one run, groups in index order: a counting pass and a
// scatter pass over all matches. `runs` receives each group's first position and
// the end of the last run.
detail::LargeBuffer<Interval> intervals_by_group(const detail::LargeBuffer<Match>& matches,
                                                 std::size_t groups,
                                                 std::vector<std::size_t>& runs) {
  runs.assign(groups + 1, 0);
  for (const auto& m : matches) ++runs[m.group + 1];
  for (std::size_t g = 0; g < groups; ++g) runs[g + 1] += runs[g];
  std::vector<std::size_t> next(runs.begin(), runs.end() - 1);
  detail::LargeBuffer<Interval> intervals(matches.size());
  intervals.resize_uninitialized(matches.size());
  for (const auto& m : matches) intervals[next[m.group]++] = Interval{m.start, m.cycles};
  return intervals;
}

// Sorts one group's intervals by start: a least-significant-digit radix sort, 11
// bits per pass, skipping digits every start shares. One group's run is small
// enough to stay in cache through the passes; linear where a comparison sort of
// millions of intervals is not.
void sort_by_start(Interval* begin, Interval* end, std::vector<Interval>& scratch) {
  constexpr int kDigitBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
  constexpr int kDigits = (32 + kDigitBits - 1) / kDigitBits;
  const auto size = static_cast<std::size_t>(end - begin);
  std::array<std::array<std::size_t, kBuckets>, kDigits> counts{};
  for (auto i = begin; i != end; ++i) {
    for (int digit = 0; digit < kDigits; ++digit) {
      ++counts[digit][(i->start >> (kDigitBits * digit)) & (kBuckets - 1)];
    }
  }
  scratch.resize(size);
  Interval* from = begin;
  Interval* to = scratch.data();
  for (int digit = 0; digit < kDigits; ++digit) {
    auto& count = counts[digit];
    if (std::find(count.begin(), count.end(), size) != count.end()) continue;
    std::size_t position = 0;
    for (auto& c : count) position += std::exchange(c, position);
    for (auto i = from; i != from + size; ++i) {
      to[count[(i->start >> (kDigitBits * digit)) & (kBuckets - 1)]++] = *i;
    }
    std::swap(from, to);
  }
  if (from != begin) std::copy(from, from + size, begin);
}

// Union length of intervals sorted by start, as union_length computes it.
std::uint64_t union_of_sorted(const Interval* begin, const Interval* end) {
  if (begin == end) return 0;
  std::uint64_t total = 0;
  std::uint64_t start = begin->start;
  std::uint64_t stop = start + begin->cycles;
  for (auto m = begin + 1; m != end; ++m) {
    if (m->start <= stop) {
      stop = std::max<std::uint64_t>(stop, std::uint64_t{m->start} + m->cycles);
    } else {
      total += stop - start;
      start = m->start;
      stop = start + m->cycles;
    }
  }
  return total + (stop - start);
}

struct OrderStatistics {
  std::uint32_t p50;
  std::uint32_t p95;
  std::uint32_t maximum;
};

// The elements percentile() picks at 50 and 95 and the largest, by selection
// rather than a full sort. `values` is reordered; it is never empty.
OrderStatistics order_statistics(std::vector<std::uint32_t>& values) {
  const std::size_t last = values.size() - 1;
  const auto at50 = values.begin() + static_cast<std::ptrdiff_t>(50 * last / 100);
  const auto at95 = values.begin() + static_cast<std::ptrdiff_t>(95 * last / 100);
  std::nth_element(values.begin(), at50, values.end());
  const std::uint32_t p50 = *at50;  // the next selection may move it within its range
  std::nth_element(at50, at95, values.end());
  return {p50, *at95, *std::max_element(at95, values.end())};
}

class QueryRun {
 public:
  QueryRun(const mox_package::ProfileReport& report, const Query& query)
      : report_(report), query_(query) {}

  QueryReport run() {
    QueryReport result;
    result.clock_hz = report_.clock_hz;
    result.tile_count = report_.tiles.size();
    result.at_offset = query_.at_offset;
    for (const auto& tile : report_.tiles) result.sample_count += tile.samples.size();

    matches_ = detail::LargeBuffer<Match>(result.sample_count);
    if (query_.sample_limit != 0) {
      if (result.sample_count > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("too many samples to list");
      }
      // Memory is touched only as the list fills.
      listed_.reserve(std::min(query_.sample_limit, result.sample_count));
    }
    std::size_t position = 0;  // of the tile's first sample
    const std::uint32_t origin = cycle_origin(report_);
    crop_ = query_.shared_clock ? 0 : initial_sample_entry_span(report_, origin);
    std::uint64_t span = 0;
    for (std::size_t t = 0; t < report_.tiles.size(); ++t) {
      const auto& tile = report_.tiles[t];
      const bool tile_passes = query_.tiles.empty() || query_.tiles.contains(tile.physical_tile);
      std::size_t tile_group = kNone;
      if (position_cache_.size() < tile.samples.size()) {
        position_cache_.resize(tile.samples.size());
      }
      for (std::size_t i = 0; i < tile.samples.size(); ++i) {
        const CycleSample& sample = tile.samples[i];
        const std::uint32_t cycles = duration(sample);
        const std::uint64_t offset = static_cast<std::uint32_t>(sample.start_cycle - origin);
        const std::uint64_t end = offset + cycles;
        span = std::max(span, saturating_sub(end, crop_));

        const std::uint64_t start = saturating_sub(offset, crop_);
        const std::uint64_t visible = saturating_sub(saturating_sub(end, crop_), start);
        const auto clipped = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(visible, std::numeric_limits<std::uint32_t>::max()));
        if (clipped == 0 || !tile_passes) continue;
        StepMemo& memo = memo_for(sample, i);
        if (!memo.passes) continue;
        if (query_.at_offset &&
            !(start <= *query_.at_offset && *query_.at_offset < start + clipped)) {
          continue;
        }

        ++result.matched_sample_count;
        std::size_t& group = query_.group_by == GroupBy::Tile ? tile_group : memo.group;
        if (group == kNone) group = find_group(*sample.step, tile.physical_tile, start);
        Accumulator& acc = groups_[group];
        matches_.push_back(
            Match{static_cast<std::uint32_t>(group), static_cast<std::uint32_t>(start), clipped});
        if (acc.last_tile_index != t) {
          acc.tiles.insert(tile.physical_tile);
          acc.last_tile_index = t;
        }
        if (memo.phase_recorded != group) {
          acc.phases.insert(static_cast<std::uint64_t>(sample.step->phase) << 32 |
                            sample.step->epoch);
          memo.phase_recorded = group;
        }
        acc.work_cycles += clipped;
        acc.first_offset = std::min(acc.first_offset, start);
        acc.last_offset = std::max(acc.last_offset, start + clipped);

        if (query_.sample_limit != 0) {
          remember(Listed{clipped, tile.physical_tile, static_cast<std::uint32_t>(start),
                          static_cast<std::uint32_t>(position + i)});
        }
      }
      position += tile.samples.size();
    }
    result.profile_span_cycles = span;
    result.profile_span_ms = cycles_to_ms(span, report_.clock_hz);
    result.groups = summaries();
    std::sort_heap(listed_.begin(), listed_.end(), SampleListing::listed_before);
    result.samples = SampleListing(report_, std::move(listed_));
    return result;
  }

 private:
  StepMemo& memo_for(const CycleSample& sample, std::size_t position) {
    // Tiles usually repeat one plan, so the step at the same position in the last
    // tile is the likeliest match.
    auto& cached = position_cache_[position];
    if (cached.first == sample.step.get()) return *cached.second;
    auto [memo, fresh] = memos_.find_or_insert(sample.step.get());
    if (fresh) memo.passes = step_passes(query_, *sample.step, kind_of(sample));
    cached = {sample.step.get(), &memo};
    return memo;
  }

  std::size_t find_group(const ProfileStep& step, std::uint32_t physical_tile,
                         std::uint64_t start) {
    GroupKey key = group_key(query_, step, physical_tile);
    auto [it, inserted] = group_index_.try_emplace(key.name, groups_.size());
    if (inserted) {
      Accumulator acc;
      acc.name = std::move(key.name);
      acc.dimensions = std::move(key.dimensions);
      acc.first_offset = start;
      groups_.push_back(std::move(acc));
    }
    return it->second;
  }

  void remember(const Listed& sample) {
    // A heap whose top is the sample listed last among those kept.
    if (listed_.size() == query_.sample_limit) {
      if (!SampleListing::listed_before(sample, listed_.front())) return;
      std::pop_heap(listed_.begin(), listed_.end(), SampleListing::listed_before);
      listed_.back() = sample;
    } else {
      listed_.push_back(sample);
    }
    std::push_heap(listed_.begin(), listed_.end(), SampleListing::listed_before);
  }

  std::vector<GroupSummary> summaries() {
    // Each group's matches become one run, ordered by start for the interval union.
    std::vector<std::size_t> runs;
    auto intervals = intervals_by_group(matches_, groups_.size(), runs);
    matches_ = detail::LargeBuffer<Match>();  // no longer needed
    std::vector<GroupSummary> result;
    result.reserve(groups_.size());
    std::vector<std::uint32_t> durations;
    std::vector<Interval> scratch;
    for (std::size_t index = 0; index < groups_.size(); ++index) {
      auto& acc = groups_[index];
      Interval* const run = intervals.begin() + runs[index];
      Interval* const run_end = intervals.begin() + runs[index + 1];
      sort_by_start(run, run_end, scratch);
      GroupSummary group;
      group.name = std::move(acc.name);
      group.dimensions = std::move(acc.dimensions);
      group.sample_count = static_cast<std::size_t>(run_end - run);
      group.tile_count = acc.tiles.size();
      group.phase_count = acc.phases.size();
      group.phase_cycles = union_of_sorted(run, run_end);
      durations.clear();
      for (auto m = run; m != run_end; ++m) durations.push_back(m->cycles);
      const auto [p50, p95, maximum] = order_statistics(durations);
      group.phase_ms = cycles_to_ms(group.phase_cycles, report_.clock_hz);
      group.work_cycles = acc.work_cycles;
      group.average_active_tiles =
          group.phase_cycles == 0
              ? 0.0
              : static_cast<double>(group.work_cycles) / static_cast<double>(group.phase_cycles);
      group.mean_cycles =
          static_cast<double>(group.work_cycles) / static_cast<double>(group.sample_count);
      group.p50_cycles = p50;
      group.p95_cycles = p95;
      group.maximum_cycles = maximum;
      group.first_offset = acc.first_offset;
      group.last_offset = acc.last_offset;
      result.push_back(std::move(group));
      acc = Accumulator();  // release the working sets early
    }
    const auto key_before = [&](const GroupSummary& a, const GroupSummary& b) -> int {
      switch (query_.sort_by) {
        case SortBy::PhaseCycles:
          if (a.phase_cycles != b.phase_cycles) return a.phase_cycles > b.phase_cycles ? 1 : -1;
          return 0;
        case SortBy::WorkCycles:
          if (a.work_cycles != b.work_cycles) return a.work_cycles > b.work_cycles ? 1 : -1;
          return 0;
        case SortBy::MaximumCycles:
          if (a.maximum_cycles != b.maximum_cycles) {
            return a.maximum_cycles > b.maximum_cycles ? 1 : -1;
          }
          return 0;
        case SortBy::Samples:
          if (a.sample_count != b.sample_count) return a.sample_count > b.sample_count ? 1 : -1;
          return 0;
        case SortBy::Name:
          if (a.name != b.name) return a.name < b.name ? 1 : -1;
          return 0;
      }
      return 0;
    };
    std::stable_sort(result.begin(), result.end(), [&](const auto& a, const auto& b) {
      if (const int order = key_before(a, b); order != 0) return order > 0;
      if (a.first_offset != b.first_offset) return a.first_offset < b.first_offset;
      return a.name < b.name;
    });
    if (query_.limit && result.size() > *query_.limit) result.resize(*query_.limit);
    return result;
  }

  const mox_package::ProfileReport& report_;
  const Query& query_;
  std::uint64_t crop_ = 0;
  std::vector<Accumulator> groups_;
  detail::LargeBuffer<Match> matches_;
  std::unordered_map<std::string, std::size_t> group_index_;
  StepTable<StepMemo> memos_;
  std::vector<std::pair<const ProfileStep*, StepMemo*>> position_cache_;
  std::vector<Listed> listed_;
};

}  // namespace

bool SampleListing::listed_before(const Entry& a, const Entry& b) {
  if (a.duration != b.duration) return a.duration > b.duration;
  if (a.physical_tile != b.physical_tile) return a.physical_tile < b.physical_tile;
  if (a.offset != b.offset) return a.offset < b.offset;
  return a.position < b.position;
}

SampleListing::SampleListing(const mox_package::ProfileReport& report, std::vector<Entry> entries)
    : report_(&report), entries_(std::move(entries)) {
  if (entries_.empty()) return;
  tile_starts_.reserve(report.tiles.size());
  std::size_t start = 0;
  for (const auto& tile : report.tiles) {
    tile_starts_.push_back(start);
    start += tile.samples.size();
  }
}

SampleRecord SampleListing::operator[](std::size_t index) const {
  const Entry& entry = entries_[index];
  // The last tile starting at or before the position; tiles without samples share
  // their start with the next tile and are passed over.
  const auto tile = std::upper_bound(tile_starts_.begin(), tile_starts_.end(), entry.position) - 1;
  const auto& sample = report_->tiles[static_cast<std::size_t>(tile - tile_starts_.begin())]
                           .samples[entry.position - *tile];
  const ProfileStep& step = *sample.step;
  SampleRecord record;
  record.physical_tile = entry.physical_tile;
  record.offset = entry.offset;
  record.duration = entry.duration;
  record.phase = step.phase;
  record.epoch = step.epoch;
  record.kind = std::string(kind_name(sample));
  record.operation = step.operation;
  record.kernel = step.kernel;
  record.metadata.reserve(step.metadata.size());
  for (const auto& item : step.metadata) {
    record.metadata.push_back(MetadataEntry{item.name, item.value});
  }
  return record;
}

QueryReport query(const mox_package::ProfileReport& report, const Query& query) {
  return QueryRun(report, query).run();
}

}  // namespace mox_profile
