// The parsed command line: one argument struct per subcommand, fields in the order
// of positional arguments and help listing, each followed by the subcommand's handler.
// A handler prints its report on standard output and returns, or throws; main reports
// the error chain. The table in subcommands.cpp names, defines and dispatches them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace mox_stack {

using Path = std::filesystem::path;

enum class ProfileKind { Compute, Exchange, Synchronization, Idle };
enum class ProfileGroup { Kind, Kernel, Operation, Phase, Tile };
// A separate type from ProfileDiffSort, which lacks MaximumCycles and Samples and adds Change, so
// an order that only one command knows cannot be given to the other.
enum class ProfileSort { PhaseCycles, WorkCycles, MaximumCycles, Samples, Name };
enum class ProfileDiffSort { Change, PhaseCycles, WorkCycles, Name };

// Physical tiles as inclusive ranges; empty: every tile.
struct TileList {
  // Both ends belong to a range: {3, 5} stands for tiles 3, 4 and 5, and {7, 7} for tile 7 alone.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
};

struct KernelBuildId {
  Path source_directory;
};
void kernel_build_id(const KernelBuildId& command);

struct KernelCompile {
  Path source;
  std::optional<std::string> name;
  Path sdk;
  std::vector<std::string> flags;
};
void kernel_compile(const KernelCompile& command);

struct ObjectInspect {
  Path object;
};
void object_inspect(const ObjectInspect& command);

struct ObjectLink {
  std::vector<Path> objects;
  Path output;
  std::uint32_t base = 0x4c000;
  std::string entry;
  // Pairs in a list rather than a map, so order and repeated names are kept.
  std::vector<std::pair<std::string, std::uint32_t>> symbol;
};
void object_link(const ObjectLink& command);

struct PackageInspect {
  Path package;
  bool bindings = false;
  // Optional, so that tile 0 stays distinct from no tile given.
  std::optional<std::uint32_t> tile;
};
void package_inspect(const PackageInspect& command);

struct ProfileInspect {
  Path profile;
};
void profile_inspect(const ProfileInspect& command);

struct ProfileExtract {
  Path package;
  Path device_output;
  Path output;
  // 1.5 GHz unless given: 1500 cycles then last one microsecond.
  std::uint64_t clock_hz = 1500000000;
};
void profile_extract(const ProfileExtract& command);

struct ProfileRender {
  Path profile;
  Path output;
};
void profile_render(const ProfileRender& command);

struct ProfileCalibrate {
  std::vector<Path> profiles;
  Path output;
  std::string target = "mox21";
  std::string build_id;
};
void profile_calibrate(const ProfileCalibrate& command);

struct ProfileQuery {
  Path profile;
  ProfileGroup group_by = ProfileGroup::Kernel;
  ProfileSort sort_by = ProfileSort::PhaseCycles;
  std::optional<ProfileKind> kind;
  std::optional<std::string> kernel;
  std::optional<std::string> operation_contains;
  std::vector<std::uint32_t> tile;
  std::vector<std::uint32_t> phase;
  std::uint64_t samples = 0;
  std::optional<std::uint64_t> at_offset;
  bool shared_clock = false;
  std::uint64_t limit = 20;
  bool json = false;
};
void profile_query(const ProfileQuery& command);

struct ProfileDiff {
  Path base;
  Path next;
  // The grouping, the filters from kind to phase, shared_clock, limit and json repeat the fields
  // and defaults of ProfileQuery; change a default in both to keep the two commands alike.
  ProfileGroup group_by = ProfileGroup::Kernel;
  ProfileDiffSort sort_by = ProfileDiffSort::Change;
  std::optional<ProfileKind> kind;
  std::optional<std::string> kernel;
  std::optional<std::string> operation_contains;
  std::vector<std::uint32_t> tile;
  std::vector<std::uint32_t> phase;
  bool shared_clock = false;
  std::uint64_t limit = 20;
  bool json = false;
  double threshold = 2.0;
  double alpha = 0.01;
  bool fail_on_regression = false;
};
void profile_diff(const ProfileDiff& command);

struct ProfileExport {
  Path profile;
  Path output;
  TileList tiles;
  std::optional<std::uint64_t> from;
  std::optional<std::uint64_t> to;
};
void profile_export(const ProfileExport& command);

struct DeviceProbe {
  std::string device = "/dev/mox0";
};
void device_probe(const DeviceProbe& command);

struct Load {
  Path package;
  Path bootloader;
  Path configuration;
  // Handed to the runtime's load as it is; host_run passes the package's own startup mark there
  // instead.
  std::uint32_t final_mark = 0;
  std::string device = "/dev/mox0";
};
void load(const Load& command);

struct HostRun {
  Path package;
  Path bootloader;
  Path configuration;
  std::string device = "/dev/mox0";
  // Keyed by call name. When a name is repeated the last path wins, here and in output, and a call
  // without an entry here is invoked with empty input.
  std::vector<std::pair<std::string, Path>> input;
  std::vector<std::pair<std::string, Path>> output;
  // Invoked in this order. A name listed twice runs twice, reading its input file again and
  // replacing its output file.
  std::vector<std::string> calls;
};
// Checks outputs against input files before it opens the device, then loads the package and runs
// the calls. Each output is written right after its call, so files from earlier calls remain when
// a later one throws, as it does when a call returns bytes but has no output path.
void host_run(const HostRun& command);

// Every argument struct; the subcommand table has one entry for each.
using Command =
    std::variant<KernelBuildId, KernelCompile, ObjectInspect, ObjectLink, PackageInspect,
                 ProfileInspect, ProfileExtract, ProfileRender, ProfileCalibrate, ProfileQuery,
                 ProfileDiff, ProfileExport, DeviceProbe, Load, HostRun>;

struct Arguments {
  // Moved out of the parser's storage once parsing has succeeded, so it outlives the parser.
  Command command;
};

}  // namespace mox_stack
