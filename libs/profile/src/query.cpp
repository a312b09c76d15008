/*
 * Runs a query over a profile's samples: filters them, groups the matches, summarizes each group
 * and lists the longest samples. QueryRun splits the tiles into weighted runs, and a TileRunPass
 * per run fills its own accumulators and its own part of a shared candidate list, so passes write
 * nothing in common. The groups are then merged by name in run order, summarized in parallel and
 * sorted. SampleListing holds compact entries and a pointer to the report, reading a sample's
 * details back on access, so the report must outlive it.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <mox_base/index_table.hpp>
#include <mox_base/parallel.hpp>
#include <mox_profile/query.hpp>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "interval_statistics.hpp"

namespace mox_profile {
namespace {

using mox_package::CycleSample;
using mox_package::StepView;

// Stands for a tile index or group number not known yet.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
constexpr std::uint64_t kNoPhase = std::numeric_limits<std::uint64_t>::max();
using Listed = SampleListing::Entry;
using detail::Interval;

// A group's running totals and intervals over one run of tiles, then over all.
struct Accumulator {
  std::string name;
  std::map<std::string, std::string> dimensions;
  // Tiles met, with repeats: each is added once per run of the group's samples on a
  // tile. The (phase << 32 | epoch) pairs met, each once.
  std::vector<std::uint32_t> tiles;
  mox_base::DistinctValues phases;
  detail::IntervalList intervals;  // one per matched sample
  // Sum of the clipped lengths, so cycles where samples overlap count once per sample, unlike in
  // the union.
  std::uint64_t work_cycles = 0;
  // Seeded with the start of the group's first sample by find_group; the default 0 would win any
  // later minimum.
  std::uint64_t first_offset = 0;
  std::uint64_t last_offset = 0;
  std::uint32_t maximum_cycles = 0;
  std::size_t last_tile_index = kNone;  // skips re-inserting the tile of a run of samples
  std::uint64_t last_phase = kNoPhase;  // skips re-inserting the phase of a run of samples
};

// The name alone identifies a group; the dimensions carry its parts for the report.
struct GroupKey {
  std::string name;
  std::map<std::string, std::string> dimensions;
};

// The first entry with the key wins. Steps without the key get a fixed text and so form a group of
// their own.
std::string_view metadata_value(const StepView& step, std::string_view key) {
  for (const auto entry : step.metadata()) {
    if (entry.name() == key) return entry.value();
  }
  return "(missing)";
}

// Builds strings, so it is called when a field value is first met rather than per sample. Steps
// with equal group_text must get equal names here, because group_of caches the result by that
// text.
GroupKey group_key(const Query& query, const StepView& step, std::uint32_t physical_tile) {
  switch (query.group_by) {
    case GroupBy::Kind:
      return {std::string(kind_name(kind_of(step))), {}};
    case GroupBy::Kernel: {
      const std::string_view kernel = step.kernel();
      return {kernel.empty() ? std::string("(no kernel)") : std::string(kernel), {}};
    }
    case GroupBy::Operation:
      return {std::string(step.operation()), {}};
    case GroupBy::Phase:
      return {fmt::format("phase {}/{}", step.phase(), step.epoch()),
              {{"phase", std::to_string(step.phase())}, {"epoch", std::to_string(step.epoch())}}};
    case GroupBy::Tile:
      return {fmt::format("tile {}", physical_tile),
              {{"physicalTile", std::to_string(physical_tile)}}};
    case GroupBy::Metadata: {
      const std::string key = query.metadata_key.value_or(std::string());
      std::string value(metadata_value(step, key));
      return {value, {{"metadataKey", key}, {"metadataValue", value}}};
    }
  }
  return {};
}

// The query's filters on a sample's step, each reading only its own field.
bool step_passes(const Query& query, const StepView& step, StepKind kind) {
  if (query.kind && *query.kind != kind) return false;
  if (query.kernel && step.kernel() != *query.kernel) return false;
  if (query.operation_contains &&
      step.operation().find(*query.operation_contains) == std::string_view::npos) {
    return false;
  }
  if (!query.phases.empty() && !query.phases.contains(step.phase())) return false;
  // Each filter must be met by some entry; one without a value asks only that the name be present.
  for (const auto& filter : query.metadata) {
    const auto entries = step.metadata();
    const bool found = std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
      return e.name() == filter.name && (!filter.value || e.value() == *filter.value);
    });
    if (!found) return false;
  }
  return true;
}

// The text of a step a grouping reads: the one field it groups by.
std::string_view group_text(const Query& query, const StepView& step) {
  switch (query.group_by) {
    case GroupBy::Kernel:
      return step.kernel();
    case GroupBy::Operation:
      return step.operation();
    case GroupBy::Metadata:
      // The key is viewed, not copied, because this lookup runs for each matched sample.
      return metadata_value(
          step, query.metadata_key ? std::string_view(*query.metadata_key) : std::string_view());
    // Groupings by kind, phase and tile are keyed by number and do not come through here.
    default:
      return {};
  }
}

// Sorts in place and leaves the tail unspecified, so the vector is good only for this count
// afterwards: {7, 3, 7} becomes 3, 7 and gives 2.
template <typename Value>
std::size_t count_distinct(std::vector<Value>& values) {
  std::sort(values.begin(), values.end());
  return static_cast<std::size_t>(std::unique(values.begin(), values.end()) - values.begin());
}

// The pass over one run of consecutive tiles: its groups' running totals and
// intervals, and its longest samples. Runs are passed on threads of their own; their
// results are merged in tile order.
class TileRunPass {
 public:
  // `listing` has room for the run's candidates: the smaller of the sample limit
  // and the run's sample count.
  TileRunPass(const mox_package::ProfileReport& report, const Query& query, std::uint32_t origin,
              std::uint64_t crop, std::size_t begin, std::size_t end, std::size_t first_position,
              Listed* listing)
      : report_(report),
        query_(query),
        origin_(origin),
        crop_(crop),
        begin_(begin),
        end_(end),
        first_position_(first_position),
        listing_(listing) {}
  // Passes live in a vector, which needs them movable; the pointer into the listing moves along
  // unchanged.
  TileRunPass(TileRunPass&&) = default;
  TileRunPass(const TileRunPass&) = delete;

  void run() {
    // A reader of this thread's own over the same message.
    const mox_package::ProfileReport view = report_.view_for_thread();
    const auto& tiles = view.tiles();
    std::size_t position = first_position_;  // of the tile's first sample
    for (std::size_t t = begin_; t < end_; ++t) {
      const auto& tile = tiles[t];
      if (query_.tiles.empty() || query_.tiles.contains(tile.physical_tile)) {
        pass_tile(tile, t, position);
      } else {
        // Tiles outside the filter still extend the span, so the reported span does not depend on
        // which tiles are selected.
        for (const auto sample : tile.samples) span = std::max(span, visible_end(sample));
      }
      // Advances past skipped tiles too: positions number the samples of the whole report, which
      // is how SampleListing finds them again.
      position += tile.samples.size();
    }
  }

  std::size_t matched = 0;
  // Latest visible end of the samples passed, matched or not.
  std::uint64_t span = 0;
  std::vector<Accumulator> groups;
  std::size_t listed = 0;  // candidates at the start of `listing`

 private:
  // The 32-bit difference wraps, so a cycle counter that overflowed after the origin still gives
  // the right distance: origin 0xFFFFFFF0 and start 0x10 give 32.
  std::uint64_t offset_of(const CycleSample& sample) const {
    return static_cast<std::uint32_t>(sample.start_cycle() - origin_);
  }
  std::uint64_t visible_end(const CycleSample& sample) const {
    return saturating_sub(offset_of(sample) + duration(sample), crop_);
  }

  // Tests run from cheap to costly: the clipped length and the offset need only the sample's
  // cycles, while the filters have to read its step.
  void pass_tile(const mox_package::TileProfile& tile, std::size_t t, std::size_t position) {
    // When grouping by tile, one lookup serves the whole tile. It waits for the first match, so a
    // tile without matches makes no group.
    std::size_t tile_group = kNone;
    // Lets an unfiltered query skip step_passes and the kind lookup for each sample.
    const bool filtered = query_.kind || query_.kernel || query_.operation_contains ||
                          !query_.phases.empty() || !query_.metadata.empty();
    for (std::size_t i = 0; i < tile.samples.size(); ++i) {
      const CycleSample sample = tile.samples[i];
      const std::uint32_t cycles = duration(sample);
      const std::uint64_t offset = offset_of(sample);
      const std::uint64_t end = saturating_sub(offset + cycles, crop_);
      // Updated before any sample is dropped, so filters do not change the span.
      span = std::max(span, end);
      const std::uint64_t start = saturating_sub(offset, crop_);
      // With a crop of 100, a sample at offset 80 lasting 50 cycles ends at 30, starts at 0 and
      // keeps 30 cycles.
      const auto clipped = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(end - std::min(end, start), 0xFFFFFFFFU));
      // Samples lying wholly in the cropped part are dropped, so the recorded intervals have at
      // least one cycle.
      if (clipped == 0) continue;
      // The interval is half open: start 10 and length 5 cover offsets 10 to 14.
      if (query_.at_offset &&
          !(start <= *query_.at_offset && *query_.at_offset < start + clipped)) {
        continue;
      }
      const StepView step = sample.step();
      if (filtered && !step_passes(query_, step, kind_of(step))) continue;

      ++matched;
      std::size_t group = tile_group;
      if (query_.group_by != GroupBy::Tile) {
        group = group_of(step, tile.physical_tile, start);
      } else if (group == kNone) {
        group = tile_group = find_group(step, tile.physical_tile, start);
      }
      // Taken only after the group lookup, which may grow the vector and move its elements.
      Accumulator& acc = groups[group];
      // The start fits 32 bits: the offset is a 32-bit distance and cropping only lowers it.
      acc.intervals.push_back(Interval{static_cast<std::uint32_t>(start), clipped});
      if (acc.last_tile_index != t) {
        acc.tiles.push_back(tile.physical_tile);
        acc.last_tile_index = t;
      }
      // Phase in the upper half, epoch in the lower: phase 2, epoch 5 is 0x200000005.
      const std::uint64_t phase = static_cast<std::uint64_t>(step.phase()) << 32 | step.epoch();
      if (acc.last_phase != phase) {
        acc.phases.insert(phase);
        acc.last_phase = phase;
      }
      acc.work_cycles += clipped;
      acc.first_offset = std::min(acc.first_offset, start);
      // One past the last cycle, so it can exceed 32 bits although a start cannot.
      acc.last_offset = std::max(acc.last_offset, start + clipped);
      acc.maximum_cycles = std::max(acc.maximum_cycles, clipped);

      if (query_.sample_limit != 0) {
        // The position fits 32 bits because QueryRun::run refuses to list samples from a larger
        // report.
        remember(Listed{clipped, tile.physical_tile, static_cast<std::uint32_t>(start),
                        static_cast<std::uint32_t>(position + i)});
      }
    }
  }

  // The group of a sample's step, looked up by the one field the grouping reads;
  // the group's name is made only the first time that field's value is met.
  std::size_t group_of(const StepView& step, std::uint32_t physical_tile, std::uint64_t start) {
    switch (query_.group_by) {
      case GroupBy::Kind: {
        // The kind's numeric value is the index, so the array needs a slot for each kind that
        // kind_of can return.
        std::size_t& group = kind_groups_[static_cast<std::size_t>(kind_of(step))];
        if (group == kNone) group = find_group(step, physical_tile, start);
        return group;
      }
      case GroupBy::Phase: {
        const std::uint64_t phase = static_cast<std::uint64_t>(step.phase()) << 32 | step.epoch();
        // A single lookup finds the entry or makes a placeholder, which is filled at once.
        auto [it, inserted] = phase_groups_.try_emplace(phase, kNone);
        if (inserted) it->second = find_group(step, physical_tile, start);
        return it->second;
      }
      default: {
        // Different texts may lead to one group, since find_group goes by name: an empty kernel
        // joins a kernel literally called "(no kernel)".
        auto [it, inserted] = text_groups_.try_emplace(group_text(query_, step), kNone);
        if (inserted) it->second = find_group(step, physical_tile, start);
        return it->second;
      }
    }
  }

  // A new name is mapped to the current size of `groups`, so the push_back below must follow for
  // that number to be valid.
  std::size_t find_group(const StepView& step, std::uint32_t physical_tile, std::uint64_t start) {
    GroupKey key = group_key(query_, step, physical_tile);
    auto [it, inserted] = group_index_.try_emplace(key.name, groups.size());
    if (inserted) {
      Accumulator acc;
      // The map took its own copy of the name, so this one can be moved.
      acc.name = std::move(key.name);
      acc.dimensions = std::move(key.dimensions);
      acc.first_offset = start;
      groups.push_back(std::move(acc));
    }
    return it->second;
  }

  // Keeps the run's best candidates up to the limit. With a limit of 2 and durations 9 and 5 held,
  // a 7 replaces the 5, while a 4 is turned away after one comparison. The caller skips a limit of
  // 0, for which there would be no top to compare with.
  void remember(const Listed& sample) {
    // A heap whose top is the sample listed last among those kept.
    if (listed == query_.sample_limit) {
      if (!SampleListing::listed_before(sample, listing_[0])) return;
      // Moves the top to the last slot, where the new sample overwrites it.
      std::pop_heap(listing_, listing_ + listed, SampleListing::listed_before);
      listing_[listed - 1] = sample;
    } else {
      listing_[listed++] = sample;
    }
    std::push_heap(listing_, listing_ + listed, SampleListing::listed_before);
  }

  const mox_package::ProfileReport& report_;
  const Query& query_;
  std::uint32_t origin_;
  std::uint64_t crop_;
  std::size_t begin_;
  std::size_t end_;
  std::size_t first_position_;
  // Not owned: it points into the list held by QueryRun::run, which must not be resized while
  // passes run.
  Listed* listing_;
  std::unordered_map<std::string, std::size_t> group_index_;
  // Groups by the field a grouping reads; texts point into the report's message.
  std::array<std::size_t, 4> kind_groups_{kNone, kNone, kNone, kNone};
  std::unordered_map<std::uint64_t, std::size_t> phase_groups_;
  std::unordered_map<std::string_view, std::size_t> text_groups_;
};

// One execution of a query. It keeps references to its arguments, and run() is meant to be called
// once, as it fills and then empties groups_.
class QueryRun {
 public:
  QueryRun(const mox_package::ProfileReport& report, const Query& query,
           const QueryOptions& options)
      : report_(report), query_(query), options_(options) {}

  QueryReport run() {
    QueryReport result;
    result.clock_hz = report_.clock_hz();
    result.tile_count = report_.tiles().size();
    result.at_offset = query_.at_offset;
    std::vector<std::uint64_t> weights;  // per tile: samples plus one
    weights.reserve(report_.tiles().size());
    for (const auto& tile : report_.tiles()) {
      result.sample_count += tile.samples.size();
      // The extra one gives tiles without samples some weight in the split; it is subtracted again
      // wherever sample counts are needed.
      weights.push_back(tile.samples.size() + 1);
    }
    // Listing entries store positions as 32-bit numbers. Without a listing the count does not
    // matter.
    if (query_.sample_limit != 0 &&
        result.sample_count > std::numeric_limits<std::uint32_t>::max()) {
      throw std::length_error("too many samples to list");
    }
    workers_ =
        result.sample_count >= options_.parallel_from_samples ? std::max(options_.workers, 1U) : 1U;

    const std::vector<std::size_t> bounds = mox_base::split_by_weight(weights, workers_);
    const std::uint32_t origin = cycle_origin(report_);
    // With a shared clock nothing is cropped, so offsets keep their distance from the origin.
    const std::uint64_t crop = query_.shared_clock ? 0 : initial_sample_entry_span(report_, origin);
    // Each run keeps its candidates in its own part of one list, with room for the
    // smaller of the limit and its sample count.
    std::vector<std::size_t> listing_starts{0};
    // Neighbouring bounds delimit a run. With a limit of 10, runs of 4 and 25 samples get room for
    // 4 and 10 entries, so the starts are 0, 4 and 14.
    for (std::size_t r = 0; r + 1 < bounds.size(); ++r) {
      std::uint64_t samples = 0;
      for (std::size_t t = bounds[r]; t < bounds[r + 1]; ++t) samples += weights[t] - 1;
      listing_starts.push_back(listing_starts.back() +
                               std::min<std::uint64_t>(query_.sample_limit, samples));
    }
    std::vector<Listed> listing(listing_starts.back());
    std::vector<TileRunPass> passes;
    passes.reserve(bounds.size());
    std::size_t position = 0;
    for (std::size_t r = 0; r + 1 < bounds.size(); ++r) {
      passes.emplace_back(report_, query_, origin, crop, bounds[r], bounds[r + 1], position,
                          listing.data() + listing_starts[r]);
      for (std::size_t t = bounds[r]; t < bounds[r + 1]; ++t) position += weights[t] - 1;
    }
    mox_base::run_in_parallel(passes.size(), [&](std::size_t r) { passes[r].run(); });

    for (const auto& pass : passes) {
      result.matched_sample_count += pass.matched;
      result.profile_span_cycles = std::max(result.profile_span_cycles, pass.span);
    }
    result.profile_span_ms = cycles_to_ms(result.profile_span_cycles, report_.clock_hz());
    merge_groups(passes);
    result.groups = summaries();

    // The runs' candidates side by side, then the listed ones in order.
    std::size_t listed = 0;
    // Closes the gaps left by runs that matched fewer samples than they had room for. The target
    // never lies past the source, because a run fills at most its own room.
    for (std::size_t r = 0; r < passes.size(); ++r) {
      const Listed* first = listing.data() + listing_starts[r];
      std::copy(first, first + passes[r].listed, listing.data() + listed);
      listed += passes[r].listed;
    }
    listing.resize(listed);
    // Each run kept its own best up to the limit, so the overall best are among these. Selecting
    // them first leaves only the listed ones to sort.
    if (listing.size() > query_.sample_limit) {
      const auto last = listing.begin() + static_cast<std::ptrdiff_t>(query_.sample_limit);
      std::nth_element(listing.begin(), last, listing.end(), SampleListing::listed_before);
      listing.resize(query_.sample_limit);
    }
    std::sort(listing.begin(), listing.end(), SampleListing::listed_before);
    result.samples = SampleListing(report_, std::move(listing));
    return result;
  }

 private:
  // The runs' groups by name, in order of first appearance, each with the runs'
  // intervals in run order.
  void merge_groups(std::vector<TileRunPass>& passes) {
    std::unordered_map<std::string, std::size_t> index;
    for (auto& pass : passes) {
      for (auto& acc : pass.groups) {
        auto [it, inserted] = index.try_emplace(acc.name, groups_.size());
        if (inserted) {
          // The first run with this name hands over its whole accumulator, dimensions included.
          groups_.push_back(std::move(acc));
          continue;
        }
        Accumulator& into = groups_[it->second];
        into.tiles.insert(into.tiles.end(), acc.tiles.begin(), acc.tiles.end());
        // Runs can share phases, so they are inserted again to stay distinct; tiles are just
        // appended and made distinct when counted.
        for (const std::uint64_t phase : acc.phases.values()) into.phases.insert(phase);
        into.intervals.append(std::move(acc.intervals));
        into.work_cycles += acc.work_cycles;
        into.first_offset = std::min(into.first_offset, acc.first_offset);
        into.last_offset = std::max(into.last_offset, acc.last_offset);
        into.maximum_cycles = std::max(into.maximum_cycles, acc.maximum_cycles);
        acc = Accumulator();
      }
    }
  }

  std::vector<GroupSummary> summaries() {
    // Groups are summarized on all workers, the largest first; each summary depends
    // on its group alone.
    std::vector<GroupSummary> result(groups_.size());
    std::vector<std::size_t> order(groups_.size());
    for (std::size_t g = 0; g < order.size(); ++g) order[g] = g;
    // Taking large groups first avoids a long one starting late while the other workers have run
    // out of work.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return groups_[a].intervals.size() > groups_[b].intervals.size();
    });
    // Hands out each place in `order` once, so a worker has its group and its result slot to
    // itself.
    std::atomic<std::size_t> taken{0};
    const std::size_t workers = std::min<std::size_t>(workers_, order.size());
    mox_base::run_in_parallel(workers, [&](std::size_t) {
      std::vector<Interval> intervals;
      detail::IntervalScratch scratch;
      for (std::size_t k = taken++; k < order.size(); k = taken++) {
        const std::size_t g = order[k];
        Accumulator& acc = groups_[g];
        intervals.resize(acc.intervals.size());
        acc.intervals.copy_to(intervals.data());
        result[g].sample_count = intervals.size();
        acc.intervals = detail::IntervalList();  // released as soon as copied
        // The group has at least one interval, as it was created for a matched sample. last_offset
        // is an end and thus an upper bound for the starts; it is capped because an end may pass
        // 32 bits.
        const auto statistics = detail::interval_statistics(
            intervals, static_cast<std::uint32_t>(acc.first_offset),
            static_cast<std::uint32_t>(std::min<std::uint64_t>(acc.last_offset, 0xFFFFFFFFU)),
            acc.maximum_cycles, scratch);
        result[g].tile_count = count_distinct(acc.tiles);
        result[g].phase_count = acc.phases.size();
        result[g].phase_cycles = statistics.union_cycles;
        result[g].p50_cycles = statistics.p50_cycles;
        result[g].p95_cycles = statistics.p95_cycles;
        if (query_.keep_durations) {
          auto& durations = result[g].durations;
          durations.resize(intervals.size());
          // The intervals are now ordered by start, so the lengths need a sort of their own;
          // mann_whitney relies on ascending durations.
          std::transform(intervals.begin(), intervals.end(), durations.begin(),
                         [](const Interval& interval) { return interval.cycles; });
          std::sort(durations.begin(), durations.end());
        }
      }
    });

    // Runs after the workers are done, since it moves names out and empties the accumulators they
    // read.
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      auto& acc = groups_[g];
      GroupSummary& group = result[g];
      group.name = std::move(acc.name);
      group.dimensions = std::move(acc.dimensions);
      group.phase_ms = cycles_to_ms(group.phase_cycles, report_.clock_hz());
      group.work_cycles = acc.work_cycles;
      // Work over covered time: 300 cycles of work within a union of 100 cycles gives 3.0.
      group.average_active_tiles =
          group.phase_cycles == 0
              ? 0.0
              : static_cast<double>(group.work_cycles) / static_cast<double>(group.phase_cycles);
      group.mean_cycles =
          static_cast<double>(group.work_cycles) / static_cast<double>(group.sample_count);
      group.maximum_cycles = acc.maximum_cycles;
      group.first_offset = acc.first_offset;
      group.last_offset = acc.last_offset;
      acc = Accumulator();  // release the working sets early
    }
    // Positive when `a` goes first, 0 on a tie. Numbers sort from large to small, names
    // alphabetically.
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
    // Names are unique after the merge, so the last comparison settles any tie and the order does
    // not depend on the number of workers.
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
  const QueryOptions& options_;
  unsigned workers_ = 1;
  // Filled by merge_groups in order of first appearance, then emptied by summaries.
  std::vector<Accumulator> groups_;
};

}  // namespace

// Longest first. Positions differ between samples, so two samples never tie and the listing comes
// out the same however the tiles were split into runs.
bool SampleListing::listed_before(const Entry& a, const Entry& b) {
  if (a.duration != b.duration) return a.duration > b.duration;
  if (a.physical_tile != b.physical_tile) return a.physical_tile < b.physical_tile;
  if (a.offset != b.offset) return a.offset < b.offset;
  return a.position < b.position;
}

SampleListing::SampleListing(const mox_package::ProfileReport& report, std::vector<Entry> entries)
    : report_(&report), entries_(std::move(entries)) {
  // Without entries nothing will be looked up, so the table of starts is not built.
  if (entries_.empty()) return;
  tile_starts_.reserve(report.tiles().size());
  std::size_t start = 0;
  for (const auto& tile : report.tiles()) {
    tile_starts_.push_back(start);
    start += tile.samples.size();
  }
}

// The index is not checked. Offset and duration come from the entry, hence clipped to the visible
// part, while the texts are copied from the report on each access.
SampleRecord SampleListing::operator[](std::size_t index) const {
  // Tiles with 3, 0 and 4 samples start at 0, 3 and 3: position 4 resolves to the third tile,
  // sample 1.
  const Entry& entry = entries_[index];
  // The last tile starting at or before the position; tiles without samples share
  // their start with the next tile and are passed over.
  const auto tile = std::upper_bound(tile_starts_.begin(), tile_starts_.end(), entry.position) - 1;
  const auto sample = report_->tiles()[static_cast<std::size_t>(tile - tile_starts_.begin())]
                          .samples[entry.position - *tile];
  const StepView step = sample.step();
  SampleRecord record;
  record.physical_tile = entry.physical_tile;
  record.offset = entry.offset;
  record.duration = entry.duration;
  record.phase = step.phase();
  record.epoch = step.epoch();
  record.kind = std::string(kind_name(kind_of(step)));
  record.operation = step.operation();
  record.kernel = step.kernel();
  record.metadata.reserve(step.metadata().size());
  for (const auto item : step.metadata()) {
    record.metadata.push_back(MetadataEntry{std::string(item.name()), std::string(item.value())});
  }
  return record;
}

// The returned listing refers to `report`, which must stay alive as long as samples are read from
// it.
QueryReport query(const mox_package::ProfileReport& report, const Query& query,
                  const QueryOptions& options) {
  return QueryRun(report, query, options).run();
}

}  // namespace mox_profile
