// mox-sample-package: writes a realistic application package for demos and
// benchmarks: tiles with code, data and zero-filled segments, input, output and
// weight bindings spread over tiles, a host exchange with pages and calls (plain,
// streaming through shared page memory, profiled, and one without data), entry
// points, configuration writes, a profiling plan with its "profile.cycles" output
// binding, a debug map, and the emulated device's program at the start of tile 0's
// image. Tile images start at the secondary-loader address, so the package loads
// when its tile count is a multiple of 64.
//
// It can also write a bootloader ELF and a configuration image for the device
// commands, sample inputs with the outputs the emulated device gives for them, and
// the expected output of one call for a given input.
//
// usage: mox-sample-package OUTPUT [--tiles N] [--segment-bytes BYTES]
//          [--bootloader FILE] [--config FILE] [--runs DIR]
//          [--expect CALL INPUT OUTPUT]
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <mox_package/application.capnp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mox_emulator/bootloader_elf.hpp>
#include <mox_emulator/configuration_image.hpp>
#include <mox_emulator/program.hpp>
#include <mox_package/application.hpp>
#include <string>
#include <vector>

namespace {

namespace schema = mox_schema::application;

constexpr std::uint32_t kBase = 0x4c000;
constexpr std::uint32_t kSize = 0x9c000;
constexpr std::uint32_t kImageBase = 0x4c010;  // the secondary loader's address
constexpr std::uint32_t kCycleBytes = 24;      // 5 planned steps: 6 counters
constexpr const char* kProfiledCall = "profile";

struct Options {
  std::string output;
  std::uint32_t tiles = 128;
  std::uint32_t segment_bytes = 4096;  // bytes of code and of data per tile
  std::string bootloader;
  std::string config;
  std::string runs;
  std::vector<std::string> expect;  // CALL INPUT OUTPUT
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: mox-sample-package OUTPUT [--tiles N] [--segment-bytes BYTES]\n"
               "         [--bootloader FILE] [--config FILE] [--runs DIR]\n"
               "         [--expect CALL INPUT OUTPUT]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--tiles" || arg == "--segment-bytes") && i + 1 < argc) {
      const auto value = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
      (arg == "--tiles" ? options.tiles : options.segment_bytes) = value;
    } else if ((arg == "--bootloader" || arg == "--config" || arg == "--runs") && i + 1 < argc) {
      (arg == "--bootloader" ? options.bootloader
       : arg == "--config"   ? options.config
                             : options.runs) = argv[++i];
    } else if (arg == "--expect" && i + 3 < argc) {
      options.expect = {argv[i + 1], argv[i + 2], argv[i + 3]};
      i += 3;
    } else if (!arg.starts_with("-") && options.output.empty()) {
      options.output = arg;
    } else {
      usage();
    }
  }
  // Code, data and their zero-filled tails must fit in tile memory.
  if (options.output.empty() || options.tiles == 0 || options.segment_bytes == 0 ||
      std::uint64_t{options.segment_bytes} * 3 + 0x2000 + 0x10000 > kSize) {
    usage();
  }
  return options;
}

// Deterministic filler that looks like code or data rather than zeros.
void fill(kj::ArrayPtr<kj::byte> bytes, std::uint32_t seed) {
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<kj::byte>(state >> 24);
  }
}

std::uint32_t align(std::uint32_t value, std::uint32_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Code, data and a zero-filled area per tile from the secondary-loader address on;
// tile 0's image starts with the emulated program (when given) and its own
// segments follow it.
void build_tiles(schema::Application::Builder app, const Options& o,
                 const std::vector<std::uint8_t>& program) {
  auto tiles = app.initTiles(o.tiles);
  for (std::uint32_t t = 0; t < o.tiles; ++t) {
    const bool carries_program = t == 0 && !program.empty();
    const std::uint32_t start =
        kImageBase +
        (carries_program ? align(static_cast<std::uint32_t>(program.size()), 0x100) : 0);
    const std::uint32_t code_end = start + align(o.segment_bytes, 0x100);
    const std::uint32_t data_start = code_end + 0x100;
    const std::uint32_t bss_start = data_start + align(o.segment_bytes, 0x100);
    auto tile = tiles[t];
    tile.setPhysicalTile(t);
    tile.setEntryPoint(start);
    tile.setCommandAddress(bss_start);
    tile.setDiagnosticAddress(bss_start + 0x40);
    auto segments = tile.initSegments(carries_program ? 4 : 3);
    unsigned next = 0;
    if (carries_program) {
      auto segment = segments[next++];
      segment.setAddress(kImageBase);
      segment.setMemorySize(static_cast<std::uint32_t>(program.size()));
      segment.setFlags(0x4);  // read
      segment.setData(kj::arrayPtr(program.data(), program.size()));
    }
    segments[next].setAddress(start);
    segments[next].setMemorySize(o.segment_bytes);
    segments[next].setFlags(0x5);  // read, execute
    fill(segments[next++].initData(o.segment_bytes), t);
    segments[next].setAddress(data_start);
    segments[next].setMemorySize(o.segment_bytes);
    segments[next].setFlags(0x6);  // read, write
    fill(segments[next++].initData(o.segment_bytes), t + 0x10000);
    segments[next].setAddress(bss_start);
    segments[next].setMemorySize(0x1000);  // zero-filled: no stored bytes
    segments[next].setFlags(0x6);
  }
}

// A binding spread over `tiles` consecutive tiles starting at `first`, `bytes`
// per tile, at `address` in each tile.
void set_binding(schema::Binding::Builder binding, const char* name, const char* dtype,
                 std::vector<std::uint32_t> shape, std::uint32_t first, std::uint32_t tiles,
                 std::uint32_t address, std::uint32_t bytes) {
  binding.setName(name);
  binding.setDtype(dtype);
  auto dims = binding.initShape(static_cast<unsigned>(shape.size()));
  for (unsigned i = 0; i < shape.size(); ++i) dims.set(i, shape[i]);
  auto slices = binding.initSlices(tiles);
  for (std::uint32_t i = 0; i < tiles; ++i) {
    slices[i].setTile(first + i);
    slices[i].setTileAddress(address);
    slices[i].setFileOffset(std::uint64_t{i} * bytes);
    slices[i].setSize(bytes);
  }
}

void build_bindings(schema::Application::Builder app, const Options& o) {
  const std::uint32_t spread = o.tiles < 8 ? o.tiles : 8;
  const std::uint32_t scratch = kBase + kSize - 0x8000;  // top of tile memory
  set_binding(app.initInputs(1)[0], "input.image", "f16", {1, 3, 32, 32}, 0, spread, scratch,
              0x800);
  auto outputs = app.initOutputs(2);
  set_binding(outputs[0], "output.logits", "f32", {1, 1000}, o.tiles - spread, spread,
              scratch + 0x1000, 500);
  // Every tile's cycle counters (its plan has 5 steps).
  set_binding(outputs[1], "profile.cycles", "u32", {o.tiles, kCycleBytes / 4}, 0, o.tiles,
              scratch + 0x5000, kCycleBytes);
  auto weights = app.initWeights(2);
  set_binding(weights[0], "conv1.weight", "f16", {64, 3, 3, 3}, 0, spread, scratch + 0x2000, 0x400);
  set_binding(weights[1], "fc.bias", "f32", {1000}, 0, 1, scratch + 0x3000, 4000);
}

void set_slice(schema::HostSlice::Builder slice, std::uint32_t page, std::uint64_t page_offset,
               std::uint64_t file_offset, std::uint64_t size) {
  slice.setPage(page);
  slice.setPageOffset(page_offset);
  slice.setFileOffset(file_offset);
  slice.setSize(size);
}

void set_ends(capnp::List<std::uint32_t>::Builder list, std::vector<std::uint32_t> ends) {
  for (unsigned i = 0; i < ends.size(); ++i) list.set(i, ends[i]);
}

// Pages: 0 command word, 1 plain inputs, 2 plain output, 3 memory shared by the
// streaming call's input and output batches, 4 the profiled call's output (the
// whole device output: output bindings back to back).
void build_host_exchange(schema::Application::Builder app, const Options& o) {
  const std::uint32_t spread = o.tiles < 8 ? o.tiles : 8;
  const std::uint64_t device_output =
      std::uint64_t{spread} * 500 + std::uint64_t{o.tiles} * kCycleBytes;
  auto exchange = app.initHostExchange();
  exchange.setStartupMark(0x5a);
  exchange.setCommandPage(0);
  exchange.setCommandOffset(0);
  auto pages = exchange.initPages(5);
  const std::uint64_t sizes[] = {0x1000, 0x10000, 0x4000, 0x1000, align(device_output, 0x1000)};
  for (unsigned i = 0; i < 5; ++i) {
    pages[i].setIndex(i);
    pages[i].setSize(sizes[i]);
  }
  set_ends(exchange.initAttachOrder(5), {1, 2, 3, 4, 0});
  auto calls = exchange.initCalls(4);

  auto infer = calls[0];
  infer.setName("infer");
  infer.setCommand(1);
  infer.setPhases(2);
  auto inputs = infer.initInputs(4);
  for (unsigned i = 0; i < 4; ++i) set_slice(inputs[i], 1, i * 0x1000, i * 0x1000, 0x1000);
  set_ends(infer.initInputBatchEnds(2), {2, 4});
  set_slice(infer.initOutputs(1)[0], 2, 0, 0, 4000);
  set_ends(infer.initOutputBatchEnds(1), {1});

  auto warmup = calls[1];
  warmup.setName("warmup");
  warmup.setCommand(2);
  warmup.setPhases(1);
  warmup.setInvocations(3);

  // Two input batches and two output batches through the same 0x1000 bytes: input
  // batch k at phase 2k, output batch j captured at phase 2(2 + 1 + j).
  auto stream = calls[2];
  stream.setName("stream");
  stream.setCommand(3);
  stream.setPhases(9);
  auto stream_inputs = stream.initInputs(4);
  for (unsigned i = 0; i < 4; ++i)
    set_slice(stream_inputs[i], 3, (i % 2) * 0x800, i * 0x800, 0x800);
  set_ends(stream.initInputBatchEnds(2), {2, 4});
  auto stream_outputs = stream.initOutputs(2);
  for (unsigned j = 0; j < 2; ++j) set_slice(stream_outputs[j], 3, 0, j * 0xc00, 0xc00);
  set_ends(stream.initOutputBatchEnds(2), {1, 2});

  auto profile = calls[3];
  profile.setName(kProfiledCall);
  profile.setCommand(4);
  profile.setPhases(3);
  set_slice(profile.initInputs(1)[0], 1, 0, 0, 0x1000);
  set_ends(profile.initInputBatchEnds(1), {1});
  set_slice(profile.initOutputs(1)[0], 4, 0, 0, device_output);
  set_ends(profile.initOutputBatchEnds(1), {1});
}

void build_profile_plan(schema::Application::Builder app, const Options& o) {
  struct Step {
    schema::ProfileStepKind kind;
    const char* operation;
    const char* kernel;
  };
  const Step steps[] = {
      {schema::ProfileStepKind::COMPUTE, "conv1/Conv2D", "conv2d_3x3_f16"},
      {schema::ProfileStepKind::EXCHANGE, "conv1/halo", ""},
      {schema::ProfileStepKind::SYNCHRONIZATION, "sync", ""},
      {schema::ProfileStepKind::COMPUTE, "fc/MatMul", "matmul_f32"},
      {schema::ProfileStepKind::IDLE, "idle", ""},
  };
  auto plans = app.initProfileTiles(o.tiles);
  for (std::uint32_t t = 0; t < o.tiles; ++t) {
    plans[t].setPhysicalTile(t);
    auto list = plans[t].initSteps(5);
    for (unsigned i = 0; i < 5; ++i) {
      auto step = list[i];
      step.setLocalIndex(i);
      step.setPhase(i);
      step.setEpoch(0);
      step.setOperation(steps[i].operation);
      step.setKind(steps[i].kind);
      step.setKernel(steps[i].kernel);
      if (steps[i].kind == schema::ProfileStepKind::COMPUTE) {
        auto metadata = step.initMetadata(2);
        metadata[0].setName("invocations");
        metadata[0].setValue("4");
        metadata[1].setName("vertices");
        metadata[1].setValue(fmt::format("{}", 16 + t % 7));
      }
      if (steps[i].kind == schema::ProfileStepKind::EXCHANGE) {
        auto activities = step.initExchangeActivities(2);
        activities[0].setKind(schema::ProfileExchangeActivityKind::SEND);
        activities[0].setStartCycle(10);
        activities[0].setEndCycle(200);
        activities[1].setKind(schema::ProfileExchangeActivityKind::RECEIVE);
        activities[1].setStartCycle(40);
        activities[1].setEndCycle(260);
        step.setExchangeEventCycles(300);
      }
    }
  }
}

void build_rest(schema::Application::Builder app) {
  auto entries = app.initEntryPoints(2);
  entries[0].setName("main");
  entries[0].setCommand(0);
  entries[1].setName("infer");
  entries[1].setCommand(1);
  entries[1].setExternalSyncs(2);
  auto writes = app.initDeviceConfigWrites(3);
  for (unsigned i = 0; i < 3; ++i) {
    writes[i].setOffset(0x7f000 + 4 * i);
    writes[i].setValue(0x100 + i);
  }
  auto symbols = app.initDebugSymbols(2);
  symbols[0].setName("_start");
  symbols[0].setAddress(kBase);
  symbols[1].setName("infer_loop");
  symbols[1].setAddress(kBase + 0x80);
  auto regions = app.initDebugRegions(2);
  regions[0].setPhysicalTile(0xFFFFFFFF);
  regions[0].setAddress(kBase);
  regions[0].setSize(0x100);
  regions[0].setName("vectors");
  regions[1].setPhysicalTile(0);
  regions[1].setAddress(kBase + kSize - 0x8000);
  regions[1].setSize(0x800);
  regions[1].setName("input.image");
}

using Bytes = std::vector<std::uint8_t>;

void build(capnp::MessageBuilder& message, const Options& options, const Bytes& program) {
  auto app = message.initRoot<schema::Application>();
  app.setSchemaVersion(4);
  app.setCompilerVersion("mox-cc 3.2.0 (sample)");
  app.setTarget("mox21");
  app.setTileMemoryBase(kBase);
  app.setTileMemorySize(kSize);
  build_tiles(app, options, program);
  build_bindings(app, options);
  build_host_exchange(app, options);
  build_profile_plan(app, options);
  build_rest(app);
}

mox_package::Application decode(capnp::MessageBuilder& message) {
  const auto words = capnp::messageToFlatArray(message);
  const auto bytes = words.asBytes();
  return mox_package::Application::read(
      mox_base::SharedBytes::copy_of(std::span(bytes.begin(), bytes.size())));
}

void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "mox-sample-package: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "mox-sample-package: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A captured configuration: ordinary register writes with the HSP protocol's own
// writes (0x302c, 0x3030) among them, which the replay skips.
Bytes configuration_image() {
  const std::pair<std::uint32_t, std::uint32_t> writes[] = {
      {0x7e000, 0x1},   {0x7e004, 0x2d}, {0x302c, 0x1},
      {0x7e008, 0x100}, {0x3030, 0x1},   {0x7e00c, 0xffff0000},
  };
  return mox_emulator::configuration_image(writes);
}

const mox_emulator::ProgramCall& program_call(const mox_package::Application& app,
                                              const mox_emulator::Program& program,
                                              const std::string& name) {
  for (const auto& call : app.host_exchange.calls) {
    if (call.name != name) continue;
    if (const auto* found = program.find(call.command)) return *found;
  }
  std::fprintf(stderr, "mox-sample-package: no computed call %s\n", name.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // Two passes: the program describes the package, then travels inside it.
  capnp::MallocMessageBuilder draft(1u << 16);
  build(draft, options, {});
  const auto described = decode(draft);
  const auto program = mox_emulator::program_for(described, kProfiledCall);
  capnp::MallocMessageBuilder message(1u << 16);
  build(message, options, mox_emulator::encode_program(program));

  const int fd = ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(options.output.c_str());
    return 1;
  }
  capnp::writeMessageToFd(fd, message);
  ::close(fd);

  if (!options.bootloader.empty()) {
    write_file(options.bootloader, mox_emulator::sample_bootloader_elf(2048));
  }
  if (!options.config.empty()) write_file(options.config, configuration_image());
  if (!options.runs.empty()) {
    std::filesystem::create_directories(options.runs);
    std::uint32_t seed = 1;
    for (const char* name : {"infer", "stream", kProfiledCall}) {
      const auto& call = program_call(described, program, name);
      Bytes input(mox_emulator::input_length(call));
      std::uint32_t state = seed++ * 2654435761u;
      for (auto& byte : input) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
      }
      const auto base = std::filesystem::path(options.runs) / name;
      write_file(base.string() + ".in", input);
      write_file(base.string() + ".expected", mox_emulator::call_output(call, input));
    }
  }
  if (!options.expect.empty()) {
    const auto& call = program_call(described, program, options.expect[0]);
    const auto input = read_file(options.expect[1]);
    if (input.size() != mox_emulator::input_length(call)) {
      std::fprintf(stderr, "mox-sample-package: %s expects %llu input bytes\n",
                   options.expect[0].c_str(),
                   static_cast<unsigned long long>(mox_emulator::input_length(call)));
      return 1;
    }
    write_file(options.expect[2], mox_emulator::call_output(call, input));
  }
  return 0;
}
