// The emulated program block: it round-trips, and a hostile block cannot make the
// device allocate more than the block itself holds.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mox_driver/driver_error.hpp>
#include <mox_emulator/program.hpp>

#include "error_text.hpp"

namespace {

using mox_emulator::Program;

// The smallest program that still fills each list of a call with one entry, so every count in the
// encoded block is 1 and each list has something to corrupt.
Program one_call() {
  Program program;
  program.command_page = 2;
  program.command_offset = 8;
  mox_emulator::ProgramCall call;
  call.command = 5;
  call.phases = 2;
  call.inputs = {{1, 0, 0, 16}};
  call.outputs = {{1, 16, 0, 8}};
  call.input_batch_ends = {1};
  call.output_batch_ends = {1};
  call.counters = {{3, 2, 0}};
  program.calls = {call};
  return program;
}

// Offsets in the encoded block: the header is 32 bytes, the call's header 40.
constexpr std::size_t kCall = 32;
// 32 + 40 = 72: the first input slice follows directly behind the call's header.
constexpr std::size_t kFirstSlice = kCall + 40;

// Writes in place without a bounds check, so the offset must lie inside the encoded block.
void put32(std::vector<std::uint8_t>& block, std::size_t at, std::uint32_t value) {
  std::memcpy(block.data() + at, &value, 4);
}
void put64(std::vector<std::uint8_t>& block, std::size_t at, std::uint64_t value) {
  std::memcpy(block.data() + at, &value, 8);
}

TEST(EmulatedProgram, RoundTrips) {
  const auto decoded = mox_emulator::decode_program(mox_emulator::encode_program(one_call()));
  ASSERT_EQ(decoded.calls.size(), 1u);
  EXPECT_EQ(decoded.command_offset, 8u);
  EXPECT_EQ(decoded.calls[0].inputs[0].size, 16u);
  // The counter is a late part of the call, so reading it back right also shows that the lists
  // before it were decoded with the right lengths.
  EXPECT_EQ(decoded.calls[0].counters[0].steps, 2u);
}

TEST(EmulatedProgram, ImpossibleCountsAndLengthsDoNotDecode) {
  // The counts claim far more entries than the block has bytes for and must be refused by that
  // comparison. The slice length, 2^32 - 4, is a different case: it fits its 64-bit field but
  // exceeds the limit of 2^30 bytes.
  const std::pair<const char*, std::function<void(std::vector<std::uint8_t>&)>> cases[] = {
      {"emulated program: count exceeds block",
       [](auto& b) { put32(b, kCall + 20, 1u << 28); }},  // input slices
      {"emulated program: count exceeds block",
       [](auto& b) { put32(b, kCall + 36, 0x40000000); }},  // counter ranges
      {"emulated program: count exceeds block", [](auto& b) { put32(b, kCall + 28, 0xffffffff); }},
      {"emulated program: call 0x5: input or output longer than 1073741824 bytes",
       [](auto& b) { put64(b, kFirstSlice + 16, (std::uint64_t{1} << 32) - 4); }},
      {"emulated program: bad block length", [](auto& b) { put32(b, 8, 0x7fffffff); }},
  };
  for (const auto& [message, corrupt] : cases) {
    // Encoded afresh for each case, since the corruption works in place and would otherwise add
    // up.
    auto block = mox_emulator::encode_program(one_call());
    corrupt(block);
    EXPECT_EQ(mox_test::error_text([&] { mox_emulator::decode_program(block); }),
              std::string("invalid device data: ") + message);
  }
}

}  // namespace
