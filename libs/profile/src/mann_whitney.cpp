#include <algorithm>
#include <cmath>
#include <mox_profile/mann_whitney.hpp>
#include <stdexcept>

namespace mox_profile {

MannWhitney mann_whitney(std::span<const std::uint32_t> first,
                         std::span<const std::uint32_t> second) {
  if (first.empty() || second.empty()) throw std::invalid_argument("an empty sample");
  const auto n1 = static_cast<double>(first.size());
  const auto n2 = static_cast<double>(second.size());
  const double n = n1 + n2;
  // Twice the first sample's rank sum, exact in integers: a run of t equal values
  // starting after `below` smaller ones has the mean rank below + (t + 1) / 2.
  std::uint64_t twice_rank_sum = 0;
  double tie_term = 0.0;  // sum of t^3 - t over the runs of equal values
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < first.size() || j < second.size()) {
    const std::uint32_t value =
        j == second.size() || (i < first.size() && first[i] <= second[j]) ? first[i] : second[j];
    const std::size_t below = i + j;
    std::size_t in_first = 0;
    while (i < first.size() && first[i] == value) ++i, ++in_first;
    while (j < second.size() && second[j] == value) ++j;
    const std::uint64_t run = i + j - below;
    twice_rank_sum += in_first * (2 * below + run + 1);
    const auto t = static_cast<double>(run);
    tie_term += t * t * t - t;
  }
  MannWhitney result;
  result.u = static_cast<double>(twice_rank_sum) / 2.0 - n1 * (n1 + 1.0) / 2.0;
  const double u = std::max(result.u, n1 * n2 - result.u);
  const double mean = n1 * n2 / 2.0;
  const double variance = n1 * n2 / 12.0 * ((n + 1.0) - tie_term / (n * (n - 1.0)));
  if (!(variance > 0.0)) return result;  // all values equal: no evidence either way
  const double z = (u - mean - 0.5) / std::sqrt(variance);
  // Twice the upper tail of the standard normal distribution.
  result.p_value = std::clamp(std::erfc(z / std::sqrt(2.0)), 0.0, 1.0);
  return result;
}

}  // namespace mox_profile
