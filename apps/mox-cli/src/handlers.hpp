// One handler per subcommand. Each prints its report on standard output and
// returns, or throws; main reports the error chain.
#pragma once

#include <optional>

#include "arguments.hpp"

namespace mox_stack {

void kernel_build_id(const KernelBuildId& command);
void kernel_compile(const KernelCompile& command);
void object_inspect(const ObjectInspect& command);
void object_link(const ObjectLink& command);
void inspect_package(const Path& package, bool bindings, std::optional<std::uint32_t> tile);
void profile_inspect(const ProfileInspect& command);
void profile_extract(const ProfileExtract& command);
void profile_render(const ProfileRender& command);
void profile_calibrate(const ProfileCalibrate& command);
void profile_query(const ProfileQuery& command);
void profile_export(const ProfileExport& command);
void device_probe(const DeviceProbe& command);
void load(const Load& command);
void host_run(const HostRun& command);

// Runs the handler of the command's subcommand.
void dispatch(const Command& command);

}  // namespace mox_stack
