// Application::profile_report: pairs the cycle counters a profiled application wrote
// into its "profile.cycles" output binding with each tile's profiling plan.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mox_base/little_endian.hpp>
#include <mox_package/application.hpp>
#include <mox_package/package_error.hpp>
#include <mox_package/profile_extraction.hpp>
#include <mox_package/profile_report.hpp>
#include <unordered_map>

namespace mox_package {
namespace {

constexpr std::string_view kCycleBinding = "profile.cycles";

[[noreturn]] void fail(std::string message) { throw PackageError::invalid(std::move(message)); }

}  // namespace

// The furthest slice end, not the sum of sizes: slices at 0 of size 12 and at 16 of size 8 give
// 24, so gaps count and overlaps count once. No slices give 0.
std::uint64_t binding_size(const Binding& binding) {
  std::uint64_t size = 0;
  for (const auto& slice : binding.slices) {
    std::uint64_t end = 0;
    // A wrapped end would look small and place the following bindings too early, so it counts as
    // the largest value instead.
    if (__builtin_add_overflow(slice.file_offset, slice.size, &end)) end = UINT64_MAX;
    size = std::max(size, end);
  }
  return size;
}

ProfileReport Application::profile_report(std::span<const std::uint8_t> output,
                                          std::uint64_t clock_hz) const {
  // Output bindings lie back to back; the profile binding starts after all before it.
  std::uint64_t base = 0;
  const Binding* profile = nullptr;
  for (const auto& binding : outputs) {
    if (binding.name == kCycleBinding) {
      profile = &binding;
      break;
    }
    if (__builtin_add_overflow(base, binding_size(binding), &base)) {
      fail("output binding size overflow");
    }
  }
  if (profile == nullptr) fail("application has no cycle profile binding");

  std::unordered_map<std::uint32_t, const RegionSlice*> slice_of_tile;
  // If a tile has several slices, the last one wins. The pointers refer to the binding's own
  // slices, which stay unchanged during this call.
  for (const auto& slice : profile->slices) slice_of_tile[slice.tile] = &slice;

  // Every tile is checked before the report is built, so a failure costs no building.
  std::vector<const std::uint8_t*> counters_of;
  counters_of.reserve(profile_tiles.size());
  for (const auto& plan : profile_tiles) {
    const auto found = slice_of_tile.find(plan.physical_tile);
    if (found == slice_of_tile.end()) {
      fail(fmt::format("cycle profile has no slice for tile {}", plan.physical_tile));
    }
    const RegionSlice& slice = *found->second;

    // A tile has one counter more than it has steps, four bytes each: 3 steps need 4 counters, or
    // 16 bytes. The exact match below keeps each counter read in the second loop within the slice.
    std::uint64_t expected = 0;
    if (__builtin_add_overflow(static_cast<std::uint64_t>(plan.steps.size()), 1U, &expected) ||
        __builtin_mul_overflow(expected, 4U, &expected)) {
      fail("profile sample size overflow");
    }
    if (slice.size != expected) {
      fail(fmt::format("cycle profile slice for tile {} has size {}, expected {}",
                       plan.physical_tile, slice.size, expected));
    }
    // Slice offsets count from the start of the binding: base 24 and offset 16 give start 40.
    // Overflow is ruled out first, as a wrapped end could pass the bound check.
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (__builtin_add_overflow(base, slice.file_offset, &start) ||
        __builtin_add_overflow(start, slice.size, &end)) {
      fail("profile output range overflow");
    }
    if (end > output.size()) fail("profile binding exceeds runtime output");

    counters_of.push_back(output.data() + start);
  }

  // Each planned step goes into the report as the struct it is.
  ProfileReportBuilder report(clock_hz, profile_tiles.size());
  for (std::size_t t = 0; t < profile_tiles.size(); ++t) {
    const auto& plan = profile_tiles[t];
    const std::uint8_t* counters = counters_of[t];
    // The builder allocates the tile's sample list here at this size, so exactly that many
    // add_sample calls must follow.
    report.begin_tile(plan.physical_tile, plan.steps.size());
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
      const StepView step = plan.steps[i];
      // Counter i starts step i and counter i + 1 ends it, so neighbouring steps share a counter.
      // The step's words let the builder copy it as one block; otherwise it is written field by
      // field.
      report.add_sample(step, plan.steps.words_of(step), mox_base::load_le32(counters + 4 * i),
                        mox_base::load_le32(counters + 4 * (i + 1)));
    }
  }
  return std::move(report).finish();
}

}  // namespace mox_package
