// mox_package holds both file formats of the system: the application package (this
// header) and the profile report (profile_report.hpp), with their shared Cap'n Proto
// reading.
//
// The decoded application package: one memory image per tile, bindings, the host
// exchange protocol, entry points, configuration writes, the profiling plan and the
// debug map.
//
// Built once by Application::read, which also validates it, and read-only afterwards.
// Every value owns what it refers to; segment data and the profiling plan's steps
// share ownership of the file mapping (or buffer) they were read from and stay views
// of it instead of copies: a plan of millions of steps costs nothing until read.
#pragma once

#include <cstdint>
#include <mox_base/file.hpp>
#include <mox_base/shared_bytes.hpp>
#include <mox_package/profile_step.hpp>
#include <mox_package/step_view.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace capnp {
struct ReaderOptions;
}

namespace mox_package {

class ProfileReport;

inline constexpr std::uint32_t kSchemaVersion = 4;
inline constexpr std::string_view kTarget = "mox21";
inline constexpr std::uint32_t kTileMemoryBase = 0x4c000;
inline constexpr std::uint32_t kTileMemorySize = 0x9c000;
inline constexpr std::uint32_t kTileMemoryEnd = kTileMemoryBase + kTileMemorySize;
inline constexpr std::uint32_t kAllTiles = 0xFFFFFFFF;  // debug region on every tile

struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  mox_base::SharedBytes data;
  std::uint32_t flags = 0;
};

struct TileImage {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;
  std::uint32_t diagnostic_address = 0;
  std::vector<Segment> segments;
};

struct RegionSlice {
  std::uint32_t tile = 0;
  std::uint32_t tile_address = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
};

struct Binding {
  std::string name;
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;
};

struct HostPage {
  std::uint32_t index = 0;
  std::uint64_t size = 0;
};

struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
};

struct HostCall {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  std::uint32_t invocations = 1;
  std::vector<std::uint32_t> input_batch_ends;
  std::vector<std::uint32_t> output_batch_ends;
};

struct HostExchange {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> attach_order;
  std::vector<HostCall> calls;
};

struct EntryPoint {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t external_syncs = 0;
};

struct DeviceConfigWrite {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
};

struct TileProfilePlan {
  std::uint32_t physical_tile = 0;
  StepList steps;  // step i has local_index i; a view over the package message
};

struct DebugSymbol {
  std::string name;
  std::uint32_t address = 0;
};

struct DebugRegion {
  std::uint32_t physical_tile = 0;  // kAllTiles for every tile
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::string name;
};

class Application {
 public:
  std::string compiler_version;
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;
  std::vector<TileProfilePlan> profile_tiles;
  std::vector<DebugSymbol> debug_symbols;
  std::vector<DebugRegion> debug_regions;

  // How a read's caller goes on to use the package's profiling plans.
  enum class PlanUse {
    // Sizes at most: every planned step is checked from the file a window at a time,
    // so the mapping of the plans is never touched (a mapped page's first touch costs
    // more than copying it where paging is shadowed).
    Sizes,
    // Every step soon after: steps are checked where they are mapped, on every core,
    // which leaves their pages at hand for the one that copies them.
    Steps,
  };

  // Reads, checks and validates a package from an open file, which is closed when
  // the call returns. Throws PackageError.
  static Application read(mox_base::File input, PlanUse plan_use = PlanUse::Sizes);
  // The same from bytes already in memory (segment data shares `message`).
  static Application read(const mox_base::SharedBytes& message);

  // Throws PackageError (Invalid) with the first failed check.
  void validate() const;

  // The flat load image of one tile, starting at its lowest segment address.
  // Throws PackageError (Invalid).
  std::vector<std::uint8_t> tile_image(std::uint32_t physical_tile) const;

  // Pairs the device output's cycle counters with the profiling plan.
  // Throws PackageError (Invalid).
  ProfileReport profile_report(std::span<const std::uint8_t> output, std::uint64_t clock_hz) const;
};

// Checks one batch-boundary list of a host call; `direction` is "input" or "output".
void validate_host_batch_ends(const HostCall& call, std::string_view direction,
                              std::span<const std::uint32_t> ends, std::size_t slice_count);

// Reader options for application packages and profile reports: nesting limit 64 and
// a traversal limit proportional to the message's own size, so any honest message
// reads while pointer aliasing cannot make the reader copy without end.
capnp::ReaderOptions capnp_reader_options(std::size_t message_words);

}  // namespace mox_package
