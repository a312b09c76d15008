// The device node of the operating system: the descriptor, a shared mapping of the
// configuration space, ioctl, the steady clock and a real sleep.
#pragma once

#include <memory>
#include <mox_driver/device_node.hpp>
#include <string>

namespace mox_driver {

// Opens `path` read/write and maps its configuration space. Throws Io "open MOX
// device" or "map configuration BAR" (the descriptor is closed again).
std::unique_ptr<DeviceNode> open_system_node(const std::string& path);

}  // namespace mox_driver
