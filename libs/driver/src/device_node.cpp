/*
 * Opens device nodes through a process-wide table of path prefixes and opener functions, falling
 * back to the system node when no prefix matches.
 */
#include <mox_driver/device_node.hpp>
#include <utility>
#include <vector>

#include "system_node.hpp"

namespace mox_driver {
namespace {

struct Opener {
  std::string prefix;
  NodeOpener open;
};

std::vector<Opener>& openers() {
  static std::vector<Opener> registered;
  return registered;
}

}  // namespace

void register_node_opener(std::string prefix, NodeOpener opener) {
  for (auto& entry : openers()) {
    if (entry.prefix == prefix) {
      entry.open = std::move(opener);
      return;
    }
  }
  openers().push_back({std::move(prefix), std::move(opener)});
}

std::unique_ptr<DeviceNode> open_node(const std::string& path) {
  for (const auto& entry : openers()) {
    // Registration order decides, not prefix length: with "a" registered before "ab", the path
    // "ab0" goes to "a".
    if (path.starts_with(entry.prefix)) return entry.open(path);
  }
  return open_system_node(path);
}

}  // namespace mox_driver
