/*
 * Picks a thread count and cuts weighted items into consecutive runs in one forward pass.
 */
#include <algorithm>
#include <mox_base/parallel.hpp>

namespace mox_base {

// hardware_concurrency may return 0 when the count is unknown; the clamp makes that 1.
unsigned default_workers() { return std::clamp(std::thread::hardware_concurrency(), 1U, 2U); }

std::vector<std::size_t> split_by_weight(std::span<const std::uint64_t> weights,
                                         std::size_t parts) {
  std::uint64_t total = 0;
  for (const auto weight : weights) total += weight;
  std::vector<std::size_t> bounds;
  const std::size_t wanted = std::min(parts, weights.size());
  if (wanted == 0) return bounds;
  bounds.push_back(0);
  std::size_t next = 0;
  std::uint64_t reached = 0;
  for (std::size_t r = 0; r < wanted; ++r) {
    // Weights 1, 1, 4 in two parts: the first goal is 3, but the last item's middle lies at 4, so
    // the bounds are 0, 2, 3.
    const std::uint64_t goal = r + 1 == wanted ? total : total * (r + 1) / wanted;
    // An item joins the run when its middle lies before the run's goal.
    while (next < weights.size() && (r + 1 == wanted || 2 * reached + weights[next] <= 2 * goal)) {
      reached += weights[next++];
    }
    if (next > bounds.back()) bounds.push_back(next);
  }
  return bounds;
}

}  // namespace mox_base
