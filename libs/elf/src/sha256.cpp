// OpenSSL's one-shot SHA-256 routines rather than EVP: EVP fetches its digests from a
// provider, which pulls every algorithm table of the default provider into the static
// program, and their pointers are relocated at each start-up (most of the program's
// relocated data). These routines use the same processor-specific code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <mox_elf/sha256.hpp>

namespace mox_elf {

struct Sha256::Context {
  SHA256_CTX state;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) { SHA256_Init(&context_->state); }

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) SHA256_Update(&context_->state, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view text) {
  if (!text.empty()) SHA256_Update(&context_->state, text.data(), text.size());
}

Digest Sha256::finish() {
  Digest digest{};
  SHA256_Final(digest.data(), &context_->state);
  return digest;
}

Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256 running;
  running.update(bytes);
  return running.finish();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

}  // namespace mox_elf
