// The emulated application program: what the emulated device computes for host
// calls. It travels inside the application package, as the first bytes of a tile's
// image (a block that begins with `kProgramMagic`), so the device learns it from
// the tile images it receives while loading; README.md gives the byte layout.
//
// A program mirrors the package's host exchange: the command word's place, and for
// each call its command, phase count, input and output slices with their batches,
// a byte function of the input, and the places of the cycle counters a profiled
// call records. `call_output` is the one definition of what a call produces; the
// device and the sample generator (expected outputs) both use it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace mox_package {
class Application;
}

namespace mox_emulator {

inline constexpr std::string_view kProgramMagic{"MOXPROG1", 8};
// The longest input or output string of an emulated call; a program whose call
// asks for more does not decode.
inline constexpr std::uint64_t kMaxCallString = std::uint64_t{1} << 30;

struct ProgramSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
};

enum class CallMode : std::uint32_t {
  // Inputs are read at the hand-over of phase 0, outputs written at that of the
  // last phase.
  Whole = 1,
  // Input batch k is read at the hand-over of phase 2k; output batch j is written
  // at the hand-over of phase 2(nI + j) + 1, ready for the host's capture at the
  // start of phase 2(nI + 1 + j).
  Streaming = 2,
};

// n + 1 rising cycle counters (u32, little-endian) of one profiled tile, at a byte
// offset of the call's output.
struct CounterRange {
  std::uint32_t physical_tile = 0;
  std::uint32_t steps = 0;
  std::uint64_t output_offset = 0;
};

struct ProgramCall {
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  CallMode mode = CallMode::Whole;
  std::uint32_t multiplier = 1;
  std::uint32_t addend = 0;
  std::vector<ProgramSlice> inputs;
  std::vector<ProgramSlice> outputs;
  std::vector<std::uint32_t> input_batch_ends;
  std::vector<std::uint32_t> output_batch_ends;
  std::vector<CounterRange> counters;
};

struct Program {
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<ProgramCall> calls;

  // The first call with this command word, or null.
  const ProgramCall* find(std::uint32_t command) const;
};

std::vector<std::uint8_t> encode_program(const Program& program);
// Decodes a block that starts with the magic; bytes after the block are ignored.
// Throws DriverError (Invalid) naming what is wrong.
Program decode_program(std::span<const std::uint8_t> block);
bool has_program_magic(std::span<const std::uint8_t> bytes);

// The program of a package: every host call with at least one phase, streamed
// when its slices share page memory, with a byte function derived from its
// command. `profiled_call` (if any) also records the cycle counters of every
// planned tile into its slice of the "profile.cycles" output binding, at the
// place that binding has in the device output (output bindings back to back).
Program program_for(const mox_package::Application& app, std::string_view profiled_call = {});

std::uint64_t input_length(const ProgramCall& call);
std::uint64_t output_length(const ProgramCall& call);

// Output byte i = multiplier * in[i mod n] + addend + (i mod 251) + (sum of all
// input bytes), modulo 256 (the input term is 0 for an empty input); then the
// counter ranges are written over it.
std::vector<std::uint8_t> call_output(const ProgramCall& call, std::span<const std::uint8_t> input);

// Counter i (0..steps) of a profiled tile: rising, distinct per tile and step.
std::uint32_t cycle_counter(std::uint32_t physical_tile, std::uint32_t index);

}  // namespace mox_emulator
