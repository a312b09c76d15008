// The two-sided Mann-Whitney U test of two samples, by its normal approximation
// with the tie correction and the continuity correction.
#pragma once

#include <cstdint>
#include <span>

namespace mox_profile {

struct MannWhitney {
  double u = 0.0;        // U of the first sample: pairs (x, y) with x > y, ties counting 1/2
  double p_value = 1.0;  // two-sided, in [0, 1]
};

// Both samples sorted ascending and not empty. Linear in their sizes: ranks are
// read off one merge of the two sorted lists. When every value is the same the
// variance is 0 and p is 1.
MannWhitney mann_whitney(std::span<const std::uint32_t> first,
                         std::span<const std::uint32_t> second);

}  // namespace mox_profile
