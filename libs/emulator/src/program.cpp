/*
 * Builds the program an emulated device runs for host calls, stores it as a block of bytes, reads
 * it back and computes the output of a call. `program_for` derives it from an application's host
 * exchange, `encode_program` and `decode_program` convert it to and from the block, and
 * `call_output` turns a call's input string into its output. The encoder and decoder must agree on
 * each field, its order and its padding. String lengths are not stored but derived from the
 * slices, so buffers and checks use the same figure.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <mox_base/little_endian.hpp>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/host_transfer.hpp>
#include <mox_emulator/program.hpp>
#include <mox_package/application.hpp>

namespace mox_emulator {
namespace {

using mox_driver::DriverError;

// These sizes must match what the encoder writes. The header is 8 bytes of magic, four 32-bit
// words and one 64-bit offset: 8 + 16 + 8 = 32. A call header is ten 32-bit words, a slice two
// such words and three 64-bit ones, and a counter two words and one 64-bit offset.
constexpr std::size_t kHeaderBytes = 32;
constexpr std::size_t kCallHeaderBytes = 40;
constexpr std::size_t kSliceBytes = 32;
constexpr std::size_t kCounterBytes = 16;

class Writer {
 public:
  void u32(std::uint32_t value) { put(mox_base::le_bytes<4>(value)); }
  void u64(std::uint64_t value) { put(mox_base::le_bytes<8>(value)); }
  // Pads with zeros to the next multiple of 8: 13 bytes grow to 16, and 16 stay 16.
  void align8() { bytes_.resize((bytes_.size() + 7) / 8 * 8, 0); }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  template <std::size_t N>
  void put(const std::array<std::uint8_t, N>& value) {
    bytes_.insert(bytes_.end(), value.begin(), value.end());
  }
  std::vector<std::uint8_t> bytes_;
};

// Reads forward through a block it does not own. `position_` never passes the end, because each
// read or skip calls `need` first; that keeps the subtractions of it from wrapping.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint32_t u32() { return get<std::uint32_t>(); }
  std::uint64_t u64() { return get<std::uint64_t>(); }
  void align8() { skip((8 - position_ % 8) % 8); }
  void skip(std::size_t n) {
    need(n);
    position_ += n;
  }
  // A count of items of `item_bytes` each must fit in what is left of the block.
  std::uint32_t count(std::size_t item_bytes) {
    const auto n = u32();
    // Dividing what is left avoids a product that could overflow. With 100 bytes left and 32-byte
    // items, a count of 3 passes and 4 fails.
    if (n > (bytes_.size() - position_) / item_bytes) fail("count exceeds block");
    return n;
  }
  [[noreturn]] static void fail(std::string_view what) {
    throw DriverError::invalid(fmt::format("emulated program: {}", what));
  }

 private:
  template <typename T>
  T get() {
    need(sizeof(T));
    const auto value = static_cast<T>(mox_base::load_le<sizeof(T)>(bytes_.data() + position_));
    position_ += sizeof(T);
    return value;
  }
  void need(std::size_t n) const {
    if (n > bytes_.size() - position_) fail("truncated block");
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

void write_slices(Writer& w, const std::vector<ProgramSlice>& slices) {
  for (const auto& s : slices) {
    w.u32(s.page);
    // Padding that puts the 64-bit fields on 8-byte boundaries; `read_slices` skips it without
    // looking at its value.
    w.u32(0);
    w.u64(s.page_offset);
    w.u64(s.file_offset);
    w.u64(s.size);
  }
}

std::vector<ProgramSlice> read_slices(Reader& r, std::uint32_t n) {
  std::vector<ProgramSlice> slices(n);
  for (auto& s : slices) {
    s.page = r.u32();
    r.skip(4);
    s.page_offset = r.u64();
    s.file_offset = r.u64();
    s.size = r.u64();
  }
  return slices;
}

// Ends must rise strictly and finish at the slice count. For 5 slices, {2, 5} passes, {2, 2, 5}
// has an empty batch and {2, 4} leaves a slice out. An empty list is valid only when there are no
// slices. This is what lets a batch index the slice list without a further check.
std::vector<std::uint32_t> read_ends(Reader& r, std::uint32_t n, std::size_t slices) {
  std::vector<std::uint32_t> ends(n);
  std::uint32_t previous = 0;
  for (auto& end : ends) {
    end = r.u32();
    if (end <= previous || end > slices) Reader::fail("bad batch boundary");
    previous = end;
  }
  if (previous != slices) Reader::fail("batches do not cover the slices");
  return ends;
}

// Stops at the largest 64-bit value instead of wrapping, so an absurd slice yields a huge length
// that the limit in `decode_program` catches, not a small one that would pass.
std::uint64_t saturating_end(std::uint64_t offset, std::uint64_t size) {
  return size > std::numeric_limits<std::uint64_t>::max() - offset
             ? std::numeric_limits<std::uint64_t>::max()
             : offset + size;
}

// The length is the furthest end of a slice, not the sum of sizes: slices at 0 of 8 bytes and at
// 16 of 4 bytes give 20. Order and gaps do not matter, and no slices give 0.
std::uint64_t string_length(const std::vector<ProgramSlice>& slices) {
  std::uint64_t length = 0;
  for (const auto& s : slices) length = std::max(length, saturating_end(s.file_offset, s.size));
  return length;
}

std::vector<ProgramSlice> program_slices(const std::vector<mox_package::HostSlice>& slices) {
  std::vector<ProgramSlice> result;
  result.reserve(slices.size());
  for (const auto& s : slices) result.push_back({s.page, s.page_offset, s.file_offset, s.size});
  return result;
}

// Finds where each profiled tile's counters lie in the output string. The outputs listed before
// "profile.cycles" are added up as its base: after outputs of 100 and 28 bytes, a slice at file
// offset 8 starts at 136. Without that binding the result is empty.
std::vector<CounterRange> counter_ranges(const mox_package::Application& app) {
  std::uint64_t base = 0;
  const mox_package::Binding* cycles = nullptr;
  for (const auto& binding : app.outputs) {
    if (binding.name == "profile.cycles") {
      cycles = &binding;
      break;
    }
    std::uint64_t size = 0;
    for (const auto& s : binding.slices)
      size = std::max(size, saturating_end(s.file_offset, s.size));
    base = saturating_end(base, size);
  }
  std::vector<CounterRange> ranges;
  if (cycles == nullptr) return ranges;
  std::map<std::uint32_t, const mox_package::RegionSlice*> by_tile;
  // If a tile has several slices, the last one is kept.
  for (const auto& s : cycles->slices) by_tile[s.tile] = &s;
  for (const auto& plan : app.profile_tiles) {
    const auto found = by_tile.find(plan.physical_tile);
    if (found == by_tile.end()) continue;
    const auto steps = static_cast<std::uint32_t>(plan.steps.size());
    // A tile with 3 steps needs 4 counters of 4 bytes, so its slice must be 16 bytes. Tiles of
    // another size get no counters.
    if (found->second->size != 4 * (std::uint64_t{steps} + 1)) continue;
    ranges.push_back({plan.physical_tile, steps, saturating_end(base, found->second->file_offset)});
  }
  return ranges;
}

}  // namespace

// The first call with the command wins, and null means there is none. The pointer goes into
// `calls` and is valid only while that vector is not changed.
const ProgramCall* Program::find(std::uint32_t command) const {
  for (const auto& call : calls) {
    if (call.command == command) return &call;
  }
  return nullptr;
}

bool has_program_magic(std::span<const std::uint8_t> bytes) {
  // The size is tested first so that the comparison cannot read past a short input.
  return bytes.size() >= kProgramMagic.size() &&
         std::memcmp(bytes.data(), kProgramMagic.data(), kProgramMagic.size()) == 0;
}

std::vector<std::uint8_t> encode_program(const Program& program) {
  Writer w;
  for (const char c : kProgramMagic) w.bytes().push_back(static_cast<std::uint8_t>(c));
  w.u32(0);  // block length, patched below
  w.u32(static_cast<std::uint32_t>(program.calls.size()));
  w.u32(program.command_page);
  w.u32(0);
  w.u64(program.command_offset);
  for (const auto& call : program.calls) {
    w.u32(call.command);
    w.u32(call.phases);
    w.u32(static_cast<std::uint32_t>(call.mode));
    w.u32(call.multiplier);
    w.u32(call.addend);
    w.u32(static_cast<std::uint32_t>(call.inputs.size()));
    w.u32(static_cast<std::uint32_t>(call.outputs.size()));
    w.u32(static_cast<std::uint32_t>(call.input_batch_ends.size()));
    w.u32(static_cast<std::uint32_t>(call.output_batch_ends.size()));
    w.u32(static_cast<std::uint32_t>(call.counters.size()));
    write_slices(w, call.inputs);
    write_slices(w, call.outputs);
    for (const auto end : call.input_batch_ends) w.u32(end);
    for (const auto end : call.output_batch_ends) w.u32(end);
    w.align8();
    for (const auto& c : call.counters) {
      w.u32(c.physical_tile);
      w.u32(c.steps);
      w.u64(c.output_offset);
    }
  }
  auto& bytes = w.bytes();
  const auto length = static_cast<std::uint32_t>(bytes.size());
  // The word right after the magic receives the length of the whole block, header included, which
  // is known only once everything is written.
  std::memcpy(bytes.data() + 8, &length, 4);
  // `bytes` is a reference into the writer, so without the move the whole block would be copied.
  return std::move(bytes);
}

// Throws on a malformed block. Bytes after the stated length are ignored: a first reader fetches
// only that length, and a second one, limited to it, reads the rest.
Program decode_program(std::span<const std::uint8_t> block) {
  if (!has_program_magic(block)) Reader::fail("missing magic");
  Reader header(block);
  header.skip(kProgramMagic.size());
  const auto length = header.u32();
  if (length < kHeaderBytes || length > block.size()) Reader::fail("bad block length");
  Reader r(block.first(length));
  // Passes the magic and the length word, both already read.
  r.skip(12);
  Program program;
  const auto calls = r.count(kCallHeaderBytes);
  program.command_page = r.u32();
  r.skip(4);
  program.command_offset = r.u64();
  program.calls.resize(calls);
  for (auto& call : program.calls) {
    call.command = r.u32();
    call.phases = r.u32();
    const auto mode = r.u32();
    // Checked before the cast, so `mode` only ever holds one of the two known values.
    if (mode != static_cast<std::uint32_t>(CallMode::Whole) &&
        mode != static_cast<std::uint32_t>(CallMode::Streaming)) {
      Reader::fail(fmt::format("unknown call mode {}", mode));
    }
    call.mode = static_cast<CallMode>(mode);
    call.multiplier = r.u32();
    call.addend = r.u32();
    // Every count is bounded by what is left of the block before anything is
    // allocated for it, so a block cannot ask for more memory than it holds.
    const auto inputs = r.count(kSliceBytes);
    const auto outputs = r.count(kSliceBytes);
    const auto input_ends = r.count(4);
    const auto output_ends = r.count(4);
    const auto counters = r.count(kCounterBytes);
    call.inputs = read_slices(r, inputs);
    call.outputs = read_slices(r, outputs);
    call.input_batch_ends = read_ends(r, input_ends, inputs);
    call.output_batch_ends = read_ends(r, output_ends, outputs);
    // A small block can still describe a slice at an enormous offset. This limit bounds the
    // strings later allocated for the call's input and output.
    if (input_length(call) > kMaxCallString || output_length(call) > kMaxCallString) {
      Reader::fail(fmt::format("call {:#x}: input or output longer than {} bytes", call.command,
                               kMaxCallString));
    }
    // An odd number of 4-byte batch ends leaves the position 4 bytes short of the 8-byte boundary
    // where the counters start.
    r.align8();
    call.counters.resize(counters);
    for (auto& c : call.counters) {
      c.physical_tile = r.u32();
      c.steps = r.u32();
      c.output_offset = r.u64();
    }
  }
  return program;
}

// Translates the host exchange call by call. Only the call named `profiled_call` gets cycle
// counters; an empty name profiles nothing.
Program program_for(const mox_package::Application& app, std::string_view profiled_call) {
  const auto& exchange = app.host_exchange;
  Program program;
  program.command_page = exchange.command_page;
  program.command_offset = exchange.command_offset;
  for (const auto& call : exchange.calls) {
    if (call.phases == 0) continue;  // the device never sees such a call
    ProgramCall entry;
    entry.command = call.command;
    entry.phases = call.phases;
    // The same rule the host uses to choose the streaming path.
    entry.mode = mox_driver::host_call_reuses_storage(call) ? CallMode::Streaming : CallMode::Whole;
    // Always odd and between 3 and 129, so different input bytes still give different products
    // modulo 256. Command 5 gives 13.
    entry.multiplier = 2 * (call.command % 64) + 3;
    // Command 1 gives 0x9e, which is 158.
    entry.addend = (call.command * 0x9e3779b9u) >> 24;
    entry.inputs = program_slices(call.inputs);
    entry.outputs = program_slices(call.outputs);
    entry.input_batch_ends = call.input_batch_ends;
    entry.output_batch_ends = call.output_batch_ends;
    if (!profiled_call.empty() && call.name == profiled_call) entry.counters = counter_ranges(app);
    program.calls.push_back(std::move(entry));
  }
  return program;
}

std::uint64_t input_length(const ProgramCall& call) { return string_length(call.inputs); }
std::uint64_t output_length(const ProgramCall& call) { return string_length(call.outputs); }

// Gives counter `index` of a tile by summing its steps from the start, so the same arguments
// always give the same value. Each step adds 40 to 2039. Tile 5 starts at 4096 + 80 = 4176. The
// cost grows with `index`.
std::uint32_t cycle_counter(std::uint32_t physical_tile, std::uint32_t index) {
  std::uint32_t value = 0x1000 + (physical_tile % 1024) * 16;
  for (std::uint32_t i = 0; i < index; ++i) {
    // Multiplication binds tighter than `^`, so tile and step are scrambled separately and then
    // combined.
    std::uint32_t mix = (physical_tile + 1) * 0x9e3779b1u ^ (i + 1) * 0x85ebca6bu;
    mix ^= mix >> 15;
    value += 40 + mix % 2000;
  }
  return value;
}

// Computes the output from the call and its input alone, so a test can work out the same bytes for
// itself. With multiplier 13, addend 10 and input {1, 2}, the sum is 3 and the first bytes are 26,
// 40 and 28; the third reuses input byte 0.
std::vector<std::uint8_t> call_output(const ProgramCall& call,
                                      std::span<const std::uint8_t> input) {
  const auto length = output_length(call);
  std::vector<std::uint8_t> output(length);
  std::uint32_t sum = 0;
  // The sum enters each output byte, so one changed input byte also shows at positions that do not
  // read it.
  for (const auto byte : input) sum += byte;
  const auto n = input.size();
  for (std::uint64_t i = 0; i < length; ++i) {
    // Input shorter than the output repeats, and the test for an empty input avoids a division by
    // zero.
    const std::uint32_t in = n == 0 ? 0 : input[i % n];
    output[i] = static_cast<std::uint8_t>(call.multiplier * in + call.addend + i % 251 + sum);
  }
  // Runs after the fill because the counters replace bytes written there. `steps` is included in
  // the loop, giving one starting value and one after each step.
  for (const auto& range : call.counters) {
    for (std::uint32_t i = 0; i <= range.steps; ++i) {
      const auto offset = range.output_offset + 4 * std::uint64_t{i};
      // Offsets only grow within a range, so once a counter does not fit, the later ones cannot
      // either.
      if (offset > length || length - offset < 4) break;
      const auto value = cycle_counter(range.physical_tile, i);
      std::memcpy(output.data() + offset, &value, 4);
    }
  }
  return output;
}

}  // namespace mox_emulator
