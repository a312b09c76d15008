// kernel-build-id, kernel-compile, object-inspect, object-link.
#include "handlers.hpp"

namespace mox_stack {

void kernel_build_id(const KernelBuildId&) { unavailable("kernel-build-id"); }
void kernel_compile(const KernelCompile&) { unavailable("kernel-compile"); }
void object_inspect(const ObjectInspect&) { unavailable("object-inspect"); }
void object_link(const ObjectLink&) { unavailable("object-link"); }

}  // namespace mox_stack
