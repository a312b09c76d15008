// mox-sample-package: writes a realistic application package for demos and
// benchmarks: tiles with code, data and zero-filled segments, input, output and
// weight bindings spread over tiles, a host exchange with pages and calls, entry
// points, configuration writes, a profiling plan and a debug map.
//
// usage: mox-sample-package OUTPUT [--tiles N] [--segment-bytes BYTES]
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <mox_package/application.capnp.h>

namespace {

namespace schema = mox_schema::application;

constexpr std::uint32_t kBase = 0x4c000;
constexpr std::uint32_t kSize = 0x9c000;

struct Options {
  std::string output;
  std::uint32_t tiles = 128;
  std::uint32_t segment_bytes = 4096;  // bytes of code and of data per tile
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: mox-sample-package OUTPUT [--tiles N] [--segment-bytes BYTES]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--tiles" || arg == "--segment-bytes") && i + 1 < argc) {
      const auto value = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
      (arg == "--tiles" ? options.tiles : options.segment_bytes) = value;
    } else if (!arg.starts_with("-") && options.output.empty()) {
      options.output = arg;
    } else {
      usage();
    }
  }
  // Code, data and their zero-filled tails must fit in tile memory.
  if (options.output.empty() || options.tiles == 0 || options.segment_bytes == 0 ||
      std::uint64_t{options.segment_bytes} * 3 + 0x2000 > kSize) {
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

void build_tiles(schema::Application::Builder app, const Options& o) {
  const std::uint32_t code_end = kBase + align(o.segment_bytes, 0x100);
  const std::uint32_t data_start = code_end + 0x100;
  const std::uint32_t bss_start = data_start + align(o.segment_bytes, 0x100);
  auto tiles = app.initTiles(o.tiles);
  for (std::uint32_t t = 0; t < o.tiles; ++t) {
    auto tile = tiles[t];
    tile.setPhysicalTile(t);
    tile.setEntryPoint(kBase);
    tile.setCommandAddress(bss_start);
    tile.setDiagnosticAddress(bss_start + 0x40);
    auto segments = tile.initSegments(3);
    segments[0].setAddress(kBase);
    segments[0].setMemorySize(o.segment_bytes);
    segments[0].setFlags(0x5);  // read, execute
    fill(segments[0].initData(o.segment_bytes), t);
    segments[1].setAddress(data_start);
    segments[1].setMemorySize(o.segment_bytes);
    segments[1].setFlags(0x6);  // read, write
    fill(segments[1].initData(o.segment_bytes), t + 0x10000);
    segments[2].setAddress(bss_start);
    segments[2].setMemorySize(0x1000);  // zero-filled: no stored bytes
    segments[2].setFlags(0x6);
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
  auto outputs = app.initOutputs(1);
  set_binding(outputs[0], "output.logits", "f32", {1, 1000}, o.tiles - spread, spread,
              scratch + 0x1000, 500);
  auto weights = app.initWeights(2);
  set_binding(weights[0], "conv1.weight", "f16", {64, 3, 3, 3}, 0, spread, scratch + 0x2000,
              0x400);
  set_binding(weights[1], "fc.bias", "f32", {1000}, 0, 1, scratch + 0x3000, 4000);
}

void build_host_exchange(schema::Application::Builder app) {
  auto exchange = app.initHostExchange();
  exchange.setStartupMark(0x5a);
  exchange.setCommandPage(0);
  exchange.setCommandOffset(0);
  auto pages = exchange.initPages(3);
  const std::uint64_t sizes[] = {0x1000, 0x10000, 0x4000};
  for (unsigned i = 0; i < 3; ++i) {
    pages[i].setIndex(i);
    pages[i].setSize(sizes[i]);
  }
  auto order = exchange.initAttachOrder(3);
  order.set(0, 1);
  order.set(1, 2);
  order.set(2, 0);
  auto calls = exchange.initCalls(2);
  calls[0].setName("infer");
  calls[0].setCommand(1);
  calls[0].setPhases(2);
  auto inputs = calls[0].initInputs(4);
  for (unsigned i = 0; i < 4; ++i) {
    inputs[i].setPage(1);
    inputs[i].setPageOffset(i * 0x1000);
    inputs[i].setFileOffset(i * 0x1000);
    inputs[i].setSize(0x1000);
  }
  auto input_ends = calls[0].initInputBatchEnds(2);
  input_ends.set(0, 2);
  input_ends.set(1, 4);
  auto outputs = calls[0].initOutputs(1);
  outputs[0].setPage(2);
  outputs[0].setSize(4000);
  calls[0].initOutputBatchEnds(1).set(0, 1);
  calls[1].setName("warmup");
  calls[1].setCommand(2);
  calls[1].setPhases(1);
  calls[1].setInvocations(3);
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

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  capnp::MallocMessageBuilder message(1u << 16);
  auto app = message.initRoot<schema::Application>();
  app.setSchemaVersion(4);
  app.setCompilerVersion("mox-cc 3.2.0 (sample)");
  app.setTarget("mox21");
  app.setTileMemoryBase(kBase);
  app.setTileMemorySize(kSize);
  build_tiles(app, options);
  build_bindings(app, options);
  build_host_exchange(app);
  build_profile_plan(app, options);
  build_rest(app);

  const int fd = ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(options.output.c_str());
    return 1;
  }
  capnp::writeMessageToFd(fd, message);
  ::close(fd);
  return 0;
}
