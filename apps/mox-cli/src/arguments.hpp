// The parsed command line: one Command variant per subcommand, fields in the order
// of positional arguments and help listing.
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
enum class ProfileSort { PhaseCycles, WorkCycles, MaximumCycles, Samples, Name };

struct KernelBuildId {
  Path source_directory;
};

struct KernelCompile {
  Path source;
  std::optional<std::string> name;
  Path sdk;
  std::vector<std::string> flags;
};

struct ObjectInspect {
  Path object;
};

struct ObjectLink {
  std::vector<Path> objects;
  Path output;
  std::uint32_t base = 0x4c000;
  std::string entry;
  std::vector<std::pair<std::string, std::uint32_t>> symbol;
};

struct PackageInspect {
  Path package;
  bool bindings = false;
  std::optional<std::uint32_t> tile;
};

struct ProfileInspect {
  Path profile;
};

struct ProfileExtract {
  Path package;
  Path device_output;
  Path output;
  std::uint64_t clock_hz = 1500000000;
};

struct ProfileRender {
  Path profile;
  Path output;
};

struct ProfileCalibrate {
  std::vector<Path> profiles;
  Path output;
  std::string target = "mox21";
  std::string build_id;
};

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

struct ProfileExport {
  Path profile;
  Path output;
};

struct DeviceProbe {
  std::string device = "/dev/mox0";
};

struct Load {
  Path package;
  Path bootloader;
  Path configuration;
  std::uint32_t final_mark = 0;
  std::string device = "/dev/mox0";
};

struct HostRun {
  Path package;
  Path bootloader;
  Path configuration;
  std::string device = "/dev/mox0";
  std::vector<std::pair<std::string, Path>> input;
  std::vector<std::pair<std::string, Path>> output;
  std::vector<std::string> calls;
};

using Command =
    std::variant<KernelBuildId, KernelCompile, ObjectInspect, ObjectLink, PackageInspect,
                 ProfileInspect, ProfileExtract, ProfileRender, ProfileCalibrate, ProfileQuery,
                 ProfileExport, DeviceProbe, Load, HostRun>;

struct Arguments {
  Command command;
};

}  // namespace mox_stack
