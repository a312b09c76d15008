// Profile extraction from device output (Application::profile_report, declared with
// the application model) and the device-output layout it relies on.
#pragma once

#include <cstdint>
#include <mox_package/application.hpp>

namespace mox_package {

// Bytes an output binding occupies in device output: the largest slice end
// (file_offset + size, saturating at the largest u64), 0 without slices.
std::uint64_t binding_size(const Binding& binding);

}  // namespace mox_package
