#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mox_elf/sha256.hpp>
#include <span>
#include <string>
#include <string_view>

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct KnownDigest {
  std::string input;
  std::string hex;
};

// The published test vectors, and inputs on both sides of the 55/56/64-byte padding
// boundaries (digests from an independent implementation).
const KnownDigest kKnown[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownDigestsWhole) {
  for (const KnownDigest& known : kKnown) {
    SCOPED_TRACE(known.input.size());
    EXPECT_EQ(mox_elf::to_hex(mox_elf::sha256(bytes_of(known.input))), known.hex);
  }
}

// Fed in two pieces split at every point of the first 130 bytes: the running state
// carries partial blocks across calls, and empty pieces change nothing.
TEST(Sha256, KnownDigestsFedInPieces) {
  for (const KnownDigest& known : kKnown) {
    const std::string_view input = known.input;
    for (std::size_t cut = 0; cut <= std::min<std::size_t>(input.size(), 130); ++cut) {
      SCOPED_TRACE(testing::Message() << input.size() << " bytes cut at " << cut);
      mox_elf::Sha256 running;
      running.update(input.substr(0, cut));
      running.update(std::string_view());
      running.update(bytes_of(input.substr(cut)));
      EXPECT_EQ(mox_elf::to_hex(running.finish()), known.hex);
    }
  }
}

}  // namespace
