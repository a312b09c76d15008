// Whether the caller chose an optimization level; without one the compiler gets -O2.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace mox_elf::detail {

inline bool chooses_optimization(const std::vector<std::string>& flags) {
  return std::any_of(flags.begin(), flags.end(),
                     [](const std::string& flag) { return flag.starts_with("-O"); });
}

}  // namespace mox_elf::detail
