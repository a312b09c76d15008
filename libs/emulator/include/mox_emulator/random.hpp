// Deterministic pseudo-random numbers for the emulated device and the simulation:
// xoshiro256++ seeded through splitmix64. One seed feeds several sub-streams (device
// latencies, busy periods, read times, the simulation's workload, ...), so a new draw
// in one concern never reshuffles another. Draws use integer arithmetic only, never
// std::*_distribution, whose output differs between standard libraries: a seed
// replays the same run on every machine.
#pragma once

#include <cstdint>

namespace mox_emulator {

class Random {
 public:
  // The sub-stream `stream` of `seed`.
  explicit Random(std::uint64_t seed, std::uint64_t stream = 0);

  std::uint64_t next();
  // Uniform in [low, high]; low <= high.
  std::uint64_t between(std::uint64_t low, std::uint64_t high);
  // True with probability numerator / denominator.
  bool chance(std::uint64_t numerator, std::uint64_t denominator);
  // How many raw numbers this stream has produced: two runs that took the same
  // course drew the same count.
  std::uint64_t draws() const { return draws_; }

 private:
  std::uint64_t state_[4];
  std::uint64_t draws_ = 0;
};

}  // namespace mox_emulator
