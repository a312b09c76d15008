#include <mox_emulator/random.hpp>

namespace mox_emulator {
namespace {

std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

Random::Random(std::uint64_t seed, std::uint64_t stream) {
  // The stream number goes through splitmix64 too, so streams 0, 1, 2 of one seed
  // are as unrelated as different seeds.
  std::uint64_t mix = stream;
  std::uint64_t x = seed ^ splitmix64(mix);
  for (auto& word : state_) word = splitmix64(x);
}

std::uint64_t Random::next() {
  ++draws_;
  const std::uint64_t result = rotl(state_[0] + state_[3], 23) + state_[0];
  const std::uint64_t t = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= t;
  state_[3] = rotl(state_[3], 45);
  return result;
}

std::uint64_t Random::between(std::uint64_t low, std::uint64_t high) {
  const std::uint64_t span = high - low;
  if (span == ~std::uint64_t{0}) return next();
  const std::uint64_t n = span + 1;
  // Rejection keeps every value equally likely: draws from the incomplete last
  // block of n values are thrown away.
  const std::uint64_t limit = ~std::uint64_t{0} - (~std::uint64_t{0} % n + 1) % n;
  for (;;) {
    const std::uint64_t r = next();
    if (r <= limit) return low + r % n;
  }
}

bool Random::chance(std::uint64_t numerator, std::uint64_t denominator) {
  return between(0, denominator - 1) < numerator;
}

}  // namespace mox_emulator
