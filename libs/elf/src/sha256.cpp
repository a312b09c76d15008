#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <mox_elf/sha256.hpp>
#include <stdexcept>

namespace mox_elf {

struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> evp{EVP_MD_CTX_new()};
};

namespace {

// Digests need neither the configuration file nor the table of every legacy cipher and
// digest name; skipping them keeps start-up short (SHA-256 is fetched from the default
// provider by its own names).
bool initialize_crypto() {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                                 OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                             nullptr) == 1;
}

}  // namespace

Sha256::Sha256() {
  static const bool initialized = initialize_crypto();
  (void)initialized;
  context_ = std::make_unique<Context>();
  if (!context_->evp || EVP_DigestInit_ex(context_->evp.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(context_->evp.get(), bytes.data(), bytes.size());
}

void Sha256::update(std::string_view text) {
  if (!text.empty()) EVP_DigestUpdate(context_->evp.get(), text.data(), text.size());
}

Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->evp.get(), digest.data(), &length);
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
