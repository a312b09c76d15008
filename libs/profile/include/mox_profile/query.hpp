// The profile query: filter a report's samples, group them by one dimension,
// aggregate each group, sort and cut the groups, and list the longest samples.
//
// Offsets are cycles on the shared time line from cycle_origin. Unless the query
// keeps the shared clock, the initial entry span (until the last tile started) is
// cropped away: offsets shrink by it and samples that end before it vanish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mox_base/json.hpp>
#include <mox_base/parallel.hpp>
#include <mox_package/profile_report.hpp>
#include <mox_profile/cycles.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mox_profile {

enum class GroupBy { Kind, Kernel, Operation, Phase, Tile, Metadata };
enum class SortBy { PhaseCycles, WorkCycles, MaximumCycles, Samples, Name };

struct MetadataFilter {
  std::string name;
  std::optional<std::string> value;  // any value when absent
};

struct Query {
  GroupBy group_by = GroupBy::Kernel;
  SortBy sort_by = SortBy::PhaseCycles;
  std::optional<StepKind> kind;
  std::optional<std::string> kernel;              // exact kernel name
  std::optional<std::string> operation_contains;  // substring of the operation
  std::set<std::uint32_t> tiles;                  // empty: every tile
  std::set<std::uint32_t> phases;                 // empty: every phase
  std::vector<MetadataFilter> metadata;           // all must match
  std::optional<std::string> metadata_key;        // for GroupBy::Metadata
  std::optional<std::uint64_t> at_offset;         // keep samples running at this offset
  bool shared_clock = false;                      // keep the initial entry span
  std::optional<std::size_t> limit;               // at most this many groups
  std::size_t sample_limit = 0;                   // at most this many samples
  // Hand back each group's sample durations (GroupSummary::durations); off by
  // default, so a plain query holds no per-sample list in its result.
  bool keep_durations = false;
};

struct GroupSummary {
  std::string name;
  std::map<std::string, std::string> dimensions;
  std::size_t sample_count = 0;
  std::size_t tile_count = 0;
  std::size_t phase_count = 0;
  std::uint64_t phase_cycles = 0;  // cycles with at least one matching sample running
  double phase_ms = 0.0;
  std::uint64_t work_cycles = 0;  // sum of the samples' visible cycles
  double average_active_tiles = 0.0;
  double mean_cycles = 0.0;
  std::uint32_t p50_cycles = 0;
  std::uint32_t p95_cycles = 0;
  std::uint32_t maximum_cycles = 0;
  std::uint64_t first_offset = 0;
  std::uint64_t last_offset = 0;
  // With Query::keep_durations: every matched sample's visible cycles, ascending.
  std::vector<std::uint32_t> durations;
};

struct MetadataEntry {
  std::string name;
  std::string value;
};

struct SampleRecord {
  std::uint32_t physical_tile = 0;
  std::uint64_t offset = 0;
  std::uint32_t duration = 0;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string kind;
  std::string operation;
  std::string kernel;
  std::vector<MetadataEntry> metadata;
};

// The samples a query lists, in listing order. Each is held as the few numbers that
// order it and its place in the report (16 bytes); its SampleRecord is made from the
// report when it is asked for, so the report must outlive the listing.
class SampleListing {
 public:
  struct Entry {
    std::uint32_t duration;
    std::uint32_t physical_tile;
    std::uint32_t offset;    // cropped start; offsets are u32 distances from the origin
    std::uint32_t position;  // the sample's index counting every sample of the report in order
  };
  static_assert(sizeof(Entry) == 16);

  // Longer first, then lower physical tile, then earlier offset, then report order.
  static bool listed_before(const Entry& a, const Entry& b);

  SampleListing() = default;
  // `entries` in listing order.
  SampleListing(const mox_package::ProfileReport& report, std::vector<Entry> entries);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The listed sample at `index` (below size()), formatted from the report.
  SampleRecord operator[](std::size_t index) const;

 private:
  const mox_package::ProfileReport* report_ = nullptr;
  std::vector<std::size_t> tile_starts_;  // position of each tile's first sample
  std::vector<Entry> entries_;
};

struct QueryReport {
  std::uint64_t clock_hz = 0;
  std::size_t tile_count = 0;
  std::size_t sample_count = 0;
  std::size_t matched_sample_count = 0;
  std::uint64_t profile_span_cycles = 0;
  double profile_span_ms = 0.0;
  std::optional<std::uint64_t> at_offset;
  std::vector<GroupSummary> groups;
  SampleListing samples;
};

// How query() spreads its work over threads. The result never depends on these.
struct QueryOptions {
  // Threads at once: by default one per core, at most two; 1 runs on the calling
  // thread alone.
  unsigned workers = mox_base::default_workers();
  // Reports with fewer samples are queried on the calling thread alone.
  std::size_t parallel_from_samples = std::size_t{1} << 16;
};

// One pass over every sample, split into runs of consecutive tiles passed on
// several threads and merged in tile order; groups are then summarized on several
// threads, each on its own. Never fails, but for one limit: sample positions are
// 32-bit, so listing samples (sample_limit above 0) from a report of 2^32 samples or
// more, which would take 96 GiB of memory, throws std::length_error. The result's
// sample listing refers to `report`.
QueryReport query(const mox_package::ProfileReport& report, const Query& query,
                  const QueryOptions& options = {});

// The report as pretty-printed JSON, written as it is produced (no tree, no whole
// text held): members "clockHz", "tileCount", "sampleCount", "matchedSampleCount",
// "profileSpanCycles", "profileSpanMs", "atOffset", "groups", "samples".
void write_json(const QueryReport& report, mox_base::JsonWriter& out);

}  // namespace mox_profile
