// Application::validate: consistency checks in a fixed order; the first failure wins.
#include <fmt/format.h>

#include <algorithm>
#include <mox_package/application.hpp>
#include <mox_package/package_error.hpp>
#include <unordered_map>
#include <unordered_set>

namespace mox_package {
namespace {

[[noreturn]] void fail(std::string message) { throw PackageError::invalid(std::move(message)); }

// Offsets must be multiples of 4 and differ from one another: 8 passes once, a second 8 fails, and
// 6 fails before it is ever inserted.
void validate_config_writes(const std::vector<DeviceConfigWrite>& writes) {
  std::unordered_set<std::uint32_t> seen;
  for (const auto& write : writes) {
    if (write.offset % 4 != 0 || !seen.insert(write.offset).second) {
      fail("unaligned or duplicate device configuration write");
    }
  }
}

// Checks each segment alone first, then all of them against each other. Application::tile_image
// relies on the result: it sizes its buffer from these addresses without checking them again.
void validate_tile(const TileImage& tile) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (const auto& segment : tile.segments) {
    std::uint32_t end = 0;
    // The sum must be tested before `end` is compared with anything. 0xFFFFFFF0 + 0x20 wraps to
    // 0x10, which would pass the upper bound check below.
    if (__builtin_add_overflow(segment.address, segment.memory_size, &end)) {
      fail("segment address overflow");
    }
    if (segment.address < kTileMemoryBase || end > kTileMemoryEnd ||
        segment.memory_size < segment.data.size()) {
      fail(fmt::format(
          "invalid segment on tile {}: address=0x{:x} end=0x{:x} memory_size={} data_size={}",
          tile.physical_tile, segment.address, end, segment.memory_size, segment.data.size()));
    }
    // An empty segment occupies no memory but would still trip the overlap test: 0x100..0x100
    // sorts after 0x50..0x150 and begins before 0x150.
    if (segment.memory_size != 0) ranges.emplace_back(segment.address, end);
  }
  std::sort(ranges.begin(), ranges.end());
  // Sorted by start, neighbours are enough: once every pair of neighbours is disjoint, the ends
  // rise as well, so no earlier range can reach a later one. Ends are exclusive, so a segment may
  // start exactly where the previous one ends.
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& [start, end] = ranges[i - 1];
    const auto& [next_start, next_end] = ranges[i];
    if (next_start < end) {
      fail(fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}",
                       tile.physical_tile, start, end, next_start, next_end));
    }
  }
}

// A plan must name a known tile that has no plan yet, and its steps must carry local indices equal
// to their positions: 0, 1, 2 passes, 0, 2 fails. Tiles without a plan are accepted. The index
// test stands last because it may have to walk the whole step list.
void validate_profile_plans(const std::vector<TileProfilePlan>& plans,
                            const std::unordered_set<std::uint32_t>& tiles) {
  std::unordered_set<std::uint32_t> planned;
  for (const auto& plan : plans) {
    const bool ok = tiles.contains(plan.physical_tile) &&
                    planned.insert(plan.physical_tile).second && plan.steps.indexed_in_order();
    if (!ok) fail("invalid tile profile plan");
  }
}

void validate_debug_map(const Application& app, const std::unordered_set<std::uint32_t>& tiles) {
  for (const auto& symbol : app.debug_symbols) {
    if (symbol.name.empty()) fail("invalid package debug map");
  }
  for (const auto& region : app.debug_regions) {
    std::uint32_t end = 0;
    // `end` serves only to show that the region's last address fits in 32 bits. kAllTiles is
    // accepted in place of a tile number, so it is compared before the set of known tiles is
    // asked.
    const bool ok = !region.name.empty() && region.size != 0 &&
                    !__builtin_add_overflow(region.address, region.size, &end) &&
                    (region.physical_tile == kAllTiles || tiles.contains(region.physical_tile));
    if (!ok) fail("invalid package debug map");
  }
}

void validate_bindings(const Application& app, const std::unordered_set<std::uint32_t>& tiles) {
  // One set spans all three lists, so an input and a weight cannot share a name either. It holds
  // views into the bindings' own strings, which stay put while `app` is being checked.
  std::unordered_set<std::string_view> names;
  for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    for (const auto& binding : *list) {
      if (binding.name.empty() || !names.insert(binding.name).second) {
        fail(fmt::format("empty or duplicate binding {}", binding.name));
      }
      for (const auto& slice : binding.slices) {
        // Must come before the cast below, which keeps only the low 32 bits: a size of 2^32 + 4
        // would otherwise be checked as 4.
        if (slice.size > UINT32_MAX)
          fail(fmt::format("binding {} slice is too large", binding.name));
        std::uint32_t end = 0;
        if (__builtin_add_overflow(slice.tile_address, static_cast<std::uint32_t>(slice.size),
                                   &end)) {
          fail("binding address overflow");
        }
        // `end` is exclusive, so a slice may finish exactly at kTileMemoryEnd.
        if (!tiles.contains(slice.tile) || slice.tile_address < kTileMemoryBase ||
            end > kTileMemoryEnd) {
          fail(fmt::format("binding {} references invalid tile memory", binding.name));
        }
      }
    }
  }
}

// True when [offset, offset + size) lies inside a page of `page_size` bytes.
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t page_size) {
  // For a page of 4096 bytes, offset 4092 with size 4 ends at 4096 and passes, while offset 4093
  // fails. An offset and size whose sum wraps is rejected rather than compared.
  std::uint64_t end = 0;
  return !__builtin_add_overflow(offset, size, &end) && end <= page_size;
}

void validate_host_exchange(const HostExchange& exchange) {
  std::unordered_map<std::uint32_t, std::uint64_t> pages;
  // emplace keeps the first page of an index and drops repeats, so a repeated index shows up as a
  // map smaller than the list. The map then serves every page lookup below.
  for (const auto& page : exchange.pages) pages.emplace(page.index, page.size);
  bool ok = pages.size() == exchange.pages.size();
  for (std::size_t i = 0; ok && i < exchange.attach_order.size(); ++i) {
    ok = pages.contains(exchange.attach_order[i]);
  }
  if (!ok) fail("invalid host page table");

  // The command page matters only when there are calls to start. Without calls, its index and
  // offset are left unchecked.
  if (!exchange.calls.empty()) {
    const auto page = pages.find(exchange.command_page);
    if (page == pages.end() || !within(exchange.command_offset, 4, page->second)) {
      fail("invalid host startup protocol");
    }
  }

  for (const auto& call : exchange.calls) {
    if (call.invocations == 0) fail(fmt::format("host call {} has no invocations", call.name));
    // Batch boundaries are checked before the slices they divide, so a call with both faults
    // reports the boundary.
    validate_host_batch_ends(call, "input", call.input_batch_ends, call.inputs.size());
    validate_host_batch_ends(call, "output", call.output_batch_ends, call.outputs.size());
    for (const auto* slices : {&call.inputs, &call.outputs}) {
      for (const auto& slice : *slices) {
        const auto page = pages.find(slice.page);
        if (page == pages.end())
          fail(fmt::format("host call {} references missing page", call.name));
        if (!within(slice.page_offset, slice.size, page->second)) {
          fail(fmt::format("host call {} exceeds page bounds", call.name));
        }
      }
    }
  }
}

}  // namespace

// `ends` holds the exclusive end of each batch, counted in slices from the start of the call. The
// ends must rise strictly and the last must equal slice_count. For 5 slices, {2, 5} gives batches
// 0..1 and 2..4; {2, 2, 5} fails because its second batch is empty, and {2, 4} fails because it
// covers 4 of 5. An empty list passes only when there are no slices.
void validate_host_batch_ends(const HostCall& call, std::string_view direction,
                              std::span<const std::uint32_t> ends, std::size_t slice_count) {
  std::uint64_t previous = 0;
  for (const std::uint32_t end : ends) {
    if (end <= previous || end > slice_count) {
      fail(fmt::format("host call {} has invalid {} batch boundary {}", call.name, direction, end));
    }
    previous = end;
  }
  if (previous != slice_count) {
    fail(fmt::format("host call {} {} batches cover {} of {} slices", call.name, direction,
                     previous, slice_count));
  }
}

void Application::validate() const {
  if (tiles.empty()) fail("application has no tiles");
  validate_config_writes(device_config_writes);
  std::unordered_set<std::uint32_t> seen;
  for (const auto& tile : tiles) {
    if (!seen.insert(tile.physical_tile).second) {
      fail(fmt::format("duplicate physical tile {}", tile.physical_tile));
    }
    validate_tile(tile);
  }
  // The set is complete only after the loop above, so the checks that look up tiles have to follow
  // it.
  const std::unordered_set<std::uint32_t>& tile_numbers = seen;
  validate_profile_plans(profile_tiles, tile_numbers);
  validate_debug_map(*this, tile_numbers);
  validate_bindings(*this, tile_numbers);
  validate_host_exchange(host_exchange);
}

}  // namespace mox_package
