// A running SHA-256 (OpenSSL's processor-specific routines), and the lower-case hex form of a
// digest.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace mox_elf {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept = default;
  Sha256& operator=(Sha256&&) noexcept = default;
  ~Sha256();

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  // The digest of everything fed so far; the object must not be fed afterwards.
  Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

Digest sha256(std::span<const std::uint8_t> bytes);

// Two lower-case hex digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace mox_elf
