/*
 * Runs the handler that belongs to a parsed command. The type of the struct held in the variant
 * selects a lambda by overload resolution, and the lambda calls the handler; whatever a handler
 * throws passes through to the caller.
 */
#include "handlers.hpp"

namespace mox_stack {
namespace {

// Merges the call operators of several lambdas into one overload set; without the using
// declaration, a call would be ambiguous between the bases.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Deduces the base types from the lambdas, whose types cannot be written out.
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

void dispatch(const Command& command) {
  std::visit(Overloaded{
                 [](const KernelBuildId& c) { kernel_build_id(c); },
                 [](const KernelCompile& c) { kernel_compile(c); },
                 [](const ObjectInspect& c) { object_inspect(c); },
                 [](const ObjectLink& c) { object_link(c); },
                 [](const PackageInspect& c) { inspect_package(c.package, c.bindings, c.tile); },
                 [](const ProfileInspect& c) { profile_inspect(c); },
                 [](const ProfileExtract& c) { profile_extract(c); },
                 [](const ProfileRender& c) { profile_render(c); },
                 [](const ProfileCalibrate& c) { profile_calibrate(c); },
                 [](const ProfileQuery& c) { profile_query(c); },
                 [](const ProfileExport& c) { profile_export(c); },
                 [](const DeviceProbe& c) { device_probe(c); },
                 [](const Load& c) { load(c); },
                 [](const HostRun& c) { host_run(c); },
             },
             command);
}

}  // namespace mox_stack
