// Writes sample inputs for the profile subcommands.
//
//   mox-sample-profile package PACKAGE DEVICE_OUTPUT
//       a profiled application package (16 tiles, a "logits" output followed by the
//       "profile.cycles" output binding, one profiling plan per tile) and a device
//       output file holding the cycle counters such a run would produce.
//   mox-sample-profile large PROFILE [TILES [SAMPLES]]
//       a profile report of TILES tiles (default 2048) with SAMPLES samples each
//       (default 2000), for benchmarks.
//
// Everything is deterministic: the same arguments give the same bytes.
#include <capnp/message.h>
#include <capnp/serialize.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <mox_base/file.hpp>
#include <mox_package/application.capnp.h>
#include <mox_package/application.hpp>
#include <mox_package/profile_report.hpp>
#include <mox_package/step_writer.hpp>

namespace {

using mox_package::ProfileExchangeActivity;
using mox_package::ProfileExchangeActivityKind;
using mox_package::ProfileMetadata;
using mox_package::ProfileStep;
using mox_package::ProfileStepKind;

// splitmix64: small, fast and good enough for plausible timings.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::uint32_t between(std::uint32_t low, std::uint32_t high) {
    return low + static_cast<std::uint32_t>(next() % (high - low + 1));
  }

 private:
  std::uint64_t state_;
};

struct Layer {
  const char* operation;
  const char* kernel;
  std::vector<ProfileMetadata> metadata;
};

const std::vector<Layer>& layers() {
  static const std::vector<Layer> table = {
      {"attention/qkv_projection",
       "matmul_f16_tile",
       {{"m", "64"}, {"n", "192"}, {"k", "256"}, {"invocations", "3"}}},
      {"attention/scores",
       "batched_matmul_f16",
       {{"heads", "4"}, {"seq", "128"}, {"invocations", "4"}}},
      {"attention/softmax", "softmax_f32_rows", {{"rows", "128"}, {"reason", "numerics"}}},
      {"attention/output_projection",
       "matmul_f16_tile",
       {{"m", "64"}, {"n", "256"}, {"k", "256"}, {"invocations", "2"}}},
      {"mlp/up_projection",
       "matmul_f16_tile",
       {{"m", "64"}, {"n", "1024"}, {"k", "256"}, {"invocations", "8"}}},
      {"mlp/gelu", "gelu_f16_vector", {{"elements", "65536"}}},
      {"mlp/down_projection",
       "matmul_f16_tile",
       {{"m", "64"}, {"n", "256"}, {"k", "1024"}, {"invocations", "8"}}},
      {"residual/layer_norm", "layer_norm_f32", {{"width", "256"}, {"value", "eps=1e-5"}}},
  };
  return table;
}

// A tile's plan: per layer and operation an exchange step bringing its operands, the
// compute step, and a synchronization at each layer's end; `variant` changes the
// shard metadata, as tiles in different regions of the device hold different shards.
std::vector<ProfileStep> plan(std::size_t steps, std::uint32_t variant) {
  std::vector<ProfileStep> result;
  std::uint32_t phase = 0;
  for (std::uint32_t block = 0; result.size() < steps; ++block) {
    for (const auto& layer : layers()) {
      if (result.size() >= steps) break;
      const std::string prefix = fmt::format("decoder.{}/{}", block, layer.operation);
      ProfileStep exchange;
      exchange.phase = phase;
      exchange.epoch = block % 4;
      exchange.operation = prefix + "/operand_exchange";
      exchange.kind = ProfileStepKind::Exchange;
      exchange.exchange_event_cycles = 1200 + 100 * (phase % 7);
      exchange.exchange_activities = {
          {ProfileExchangeActivityKind::Send, 0, 500 + 20 * (phase % 5)},
          {ProfileExchangeActivityKind::Receive, 300, 1100},
          {ProfileExchangeActivityKind::Send, 900, 1150}};
      exchange.metadata = {{"bytes", std::to_string(4096 * (1 + phase % 3))}};
      result.push_back(std::move(exchange));
      if (result.size() >= steps) break;

      ProfileStep compute;
      compute.phase = phase;
      compute.epoch = block % 4;
      compute.operation = prefix;
      compute.kind = ProfileStepKind::Compute;
      compute.kernel = layer.kernel;
      compute.metadata = layer.metadata;
      compute.metadata.push_back({"shard", std::to_string(variant)});
      result.push_back(std::move(compute));
      ++phase;
    }
    if (result.size() >= steps) break;
    ProfileStep sync;
    sync.phase = phase++;
    sync.operation = fmt::format("decoder.{}/barrier", block);
    sync.kind = ProfileStepKind::Synchronization;
    result.push_back(std::move(sync));
  }
  for (std::size_t i = 0; i < result.size(); ++i) {
    result[i].local_index = static_cast<std::uint32_t>(i);
  }
  return result;
}

// Counter values of every tile running its plan (all plans have the same length
// and phase structure): value i of a tile is the start of its step i. Compute and
// synchronization steps take their own time; an exchange step ends on every tile at
// once, when the last tile has arrived and the schedule has run, so early tiles
// wait in it.
std::vector<std::vector<std::uint32_t>> counters(const std::vector<std::vector<ProfileStep>>& plans,
                                                 std::uint32_t first) {
  Random random(0x5eed0000ULL);
  std::vector<std::vector<std::uint32_t>> values(plans.size());
  std::vector<std::uint64_t> now(plans.size());
  for (std::size_t t = 0; t < plans.size(); ++t) {
    now[t] = first + 97 * t;
    values[t].push_back(static_cast<std::uint32_t>(now[t]));
  }
  for (std::size_t i = 0; i < plans.front().size(); ++i) {
    const auto& step = plans.front()[i];
    if (step.kind == ProfileStepKind::Exchange) {
      const std::uint64_t last_arrival = *std::max_element(now.begin(), now.end());
      for (auto& t : now) t = last_arrival + step.exchange_event_cycles + random.between(0, 60);
    } else {
      for (auto& t : now) {
        t += step.kind == ProfileStepKind::Compute ? random.between(2000, 30000)
                                                   : random.between(50, 900);
      }
    }
    for (std::size_t t = 0; t < plans.size(); ++t) {
      values[t].push_back(static_cast<std::uint32_t>(now[t]));
    }
  }
  return values;
}


void write_bytes(const std::string& path, const void* data, std::size_t size) {
  mox_base::write_file_atomic(path, std::span(static_cast<const std::uint8_t*>(data), size));
}

void write_package(const std::string& package_path, const std::string& output_path) {
  namespace schema = mox_schema::application;
  constexpr std::uint32_t kTiles = 16;
  constexpr std::size_t kSteps = 40;
  constexpr std::uint32_t kLogitsBytes = 64;
  constexpr std::uint32_t kCounterAddress = 0x80000;

  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::Application>();
  root.setSchemaVersion(mox_package::kSchemaVersion);
  root.setCompilerVersion("mox-sample-compiler 0.9.2");
  root.setTarget(mox_package::capnp_text(std::string(mox_package::kTarget)));
  root.setTileMemoryBase(mox_package::kTileMemoryBase);
  root.setTileMemorySize(mox_package::kTileMemorySize);

  auto tiles = root.initTiles(kTiles);
  for (std::uint32_t t = 0; t < kTiles; ++t) {
    tiles[t].setPhysicalTile(t);
    tiles[t].setEntryPoint(mox_package::kTileMemoryBase);
    tiles[t].setCommandAddress(0x4c100);
    tiles[t].setDiagnosticAddress(0x4c200);
    auto segment = tiles[t].initSegments(1)[0];
    segment.setAddress(mox_package::kTileMemoryBase);
    segment.setMemorySize(0x1000);
    std::vector<std::uint8_t> code(256);
    for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 7 + t);
    segment.setData(kj::arrayPtr(code.data(), code.size()));
  }

  // Output bindings lie back to back in device output: logits first, then counters.
  const std::uint64_t counter_bytes = 4 * (kSteps + 1);
  auto outputs = root.initOutputs(2);
  outputs[0].setName("logits");
  outputs[0].setDtype("f16");
  outputs[0].initShape(1).set(0, kTiles * kLogitsBytes / 2);
  auto logit_slices = outputs[0].initSlices(kTiles);
  for (std::uint32_t t = 0; t < kTiles; ++t) {
    logit_slices[t].setTile(t);
    logit_slices[t].setTileAddress(0x90000);
    logit_slices[t].setFileOffset(t * kLogitsBytes);
    logit_slices[t].setSize(kLogitsBytes);
  }
  outputs[1].setName("profile.cycles");
  outputs[1].setDtype("u32");
  outputs[1].initShape(2).set(0, kTiles);
  outputs[1].getShape().set(1, kSteps + 1);
  auto counter_slices = outputs[1].initSlices(kTiles);
  for (std::uint32_t t = 0; t < kTiles; ++t) {
    counter_slices[t].setTile(t);
    counter_slices[t].setTileAddress(kCounterAddress);
    counter_slices[t].setFileOffset(t * counter_bytes);
    counter_slices[t].setSize(counter_bytes);
  }

  std::vector<std::uint8_t> device_output(kTiles * kLogitsBytes + kTiles * counter_bytes);
  for (std::size_t i = 0; i < kTiles * kLogitsBytes; ++i) {
    device_output[i] = static_cast<std::uint8_t>(i * 31);
  }

  std::vector<std::vector<ProfileStep>> tile_plans;
  for (std::uint32_t t = 0; t < kTiles; ++t) tile_plans.push_back(plan(kSteps, t / 4));
  // Tiles enter profiling a few hundred cycles apart, just before a counter wrap.
  const auto tile_counters = counters(tile_plans, 0xFFFF0000U);

  auto plans = root.initProfileTiles(kTiles);
  for (std::uint32_t t = 0; t < kTiles; ++t) {
    const auto& steps = tile_plans[t];
    plans[t].setPhysicalTile(t);
    auto list = plans[t].initSteps(static_cast<unsigned>(steps.size()));
    for (unsigned i = 0; i < steps.size(); ++i) {
      mox_package::write_step(list[i], steps[i]);
    }
    std::uint8_t* at = device_output.data() + kTiles * kLogitsBytes + t * counter_bytes;
    for (const std::uint32_t value : tile_counters[t]) {
      for (int b = 0; b < 4; ++b) *at++ = static_cast<std::uint8_t>(value >> (8 * b));
    }
  }

  const auto words = capnp::messageToFlatArray(message);
  write_bytes(package_path, words.begin(), words.asBytes().size());
  write_bytes(output_path, device_output.data(), device_output.size());
}

void write_large(const std::string& path, std::uint32_t tile_count, std::size_t samples) {
  constexpr std::uint32_t kVariants = 4;  // shards, each on a contiguous block of tiles
  std::vector<std::vector<std::shared_ptr<const ProfileStep>>> variants;
  for (std::uint32_t v = 0; v < kVariants; ++v) {
    std::vector<std::shared_ptr<const ProfileStep>> steps;
    for (auto& step : plan(samples, v)) {
      steps.push_back(std::make_shared<const ProfileStep>(std::move(step)));
    }
    variants.push_back(std::move(steps));
  }
  mox_package::ProfileReport report;
  report.clock_hz = 1500000000;
  const std::uint32_t block = (tile_count + kVariants - 1) / kVariants;
  for (std::uint32_t t = 0; t < tile_count; ++t) {
    const auto& steps = variants[t / block];
    mox_package::TileProfile tile;
    tile.physical_tile = t;
    Random random(0xb16ULL + t);
    std::uint32_t now = 7000000 + random.between(0, 5000);
    tile.samples.reserve(steps.size());
    for (const auto& step : steps) {
      std::uint32_t cycles = 0;
      switch (step->kind) {
        case ProfileStepKind::Exchange:
          cycles = step->exchange_event_cycles + random.between(20, 400);
          break;
        case ProfileStepKind::Compute:
          cycles = random.between(2000, 30000);
          break;
        case ProfileStepKind::Synchronization:
          cycles = random.between(50, 900);
          break;
        case ProfileStepKind::Idle:
          cycles = random.between(10, 100);
          break;
      }
      tile.samples.push_back(mox_package::CycleSample{step, now, now + cycles});
      now += cycles;
    }
    report.tiles.push_back(std::move(tile));
  }
  auto output = mox_base::OutputFile::create(path);
  report.write(output.fd());
  output.commit();
}

[[noreturn]] void usage() {
  std::fputs(
      "usage: mox-sample-profile package PACKAGE DEVICE_OUTPUT\n"
      "       mox-sample-profile large PROFILE [TILES [SAMPLES]]\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 3 && args[0] == "package") {
      write_package(args[1], args[2]);
    } else if (args.size() >= 2 && args.size() <= 4 && args[0] == "large") {
      const auto tiles = args.size() > 2 ? std::stoul(args[2]) : 2048UL;
      const auto samples = args.size() > 3 ? std::stoul(args[3]) : 2000UL;
      write_large(args[1], static_cast<std::uint32_t>(tiles), samples);
    } else {
      usage();
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "mox-sample-profile: %s\n", error.what());
    return 1;
  }
  return 0;
}
