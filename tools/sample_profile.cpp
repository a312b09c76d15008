// Writes sample inputs for the profile subcommands.
//
//   mox-sample-profile package PACKAGE DEVICE_OUTPUT [TILES [STEPS [--no-plan]]]
//       a profiled application package (TILES tiles, default 16, a "logits" output
//       followed by the "profile.cycles" output binding, one profiling plan of STEPS
//       steps per tile, default 40, groups of four tiles sharing one of at most eight
//       plans) and a device output file holding the cycle counters such a run would
//       produce. With --no-plan, the same package without its profiling plan.
//   mox-sample-profile large PROFILE [TILES [SAMPLES [SHAPE [SEED [SLOWER_KERNEL]]]]]
//       a profile report of TILES tiles (default 2048) with about SAMPLES samples
//       each (default 2000), for benchmarks, in one of the shapes described at
//       Shape (default repetitive; seed 1). The seed picks the tiles' programs and
//       the timings; the compute steps of SLOWER_KERNEL take 10 % longer, as in a
//       second run after that kernel got slower.
//
// Everything is deterministic: the same arguments give the same bytes.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <mox_package/application.capnp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mox_base/file.hpp>
#include <mox_package/application.hpp>
#include <mox_package/profile_report.hpp>
#include <mox_package/step_writer.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Tile images begin where the loader expects them: at the secondary loader's address.
constexpr std::uint32_t kImageBase = 0x4c010;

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

void write_package(const std::string& package_path, const std::string& output_path,
                   std::uint32_t kTiles = 16, std::size_t kSteps = 40, bool with_plan = true) {
  namespace schema = mox_schema::application;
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
    tiles[t].setEntryPoint(kImageBase);
    tiles[t].setCommandAddress(0x4c100);
    tiles[t].setDiagnosticAddress(0x4c200);
    auto segment = tiles[t].initSegments(1)[0];
    segment.setAddress(kImageBase);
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

  // Groups of four tiles run one of at most eight plans.
  std::vector<std::vector<ProfileStep>> variants;
  for (std::uint32_t v = 0; v < std::min<std::uint32_t>(8, (kTiles + 3) / 4); ++v) {
    variants.push_back(plan(kSteps, v));
  }
  std::vector<std::vector<ProfileStep>> tile_plans;
  for (std::uint32_t t = 0; t < kTiles; ++t) tile_plans.push_back(variants[t / 4 % 8]);
  // Tiles enter profiling a few hundred cycles apart, just before a counter wrap.
  const auto tile_counters = counters(tile_plans, 0xFFFF0000U);

  auto plans = root.initProfileTiles(with_plan ? kTiles : 0);
  for (std::uint32_t t = 0; t < kTiles; ++t) {
    const auto& steps = tile_plans[t];
    if (with_plan) {
      plans[t].setPhysicalTile(t);
      auto list = plans[t].initSteps(static_cast<unsigned>(steps.size()));
      for (unsigned i = 0; i < steps.size(); ++i) {
        mox_package::write_step(list[i], steps[i]);
      }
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

// Benchmark profile shapes.
//
// repetitive: four programs, each on a contiguous block of tiles, so almost every
//   tile repeats the steps of the tile before it (the friendliest shape).
// interleaved: eight programs interleaved across tiles, no two neighbours alike, as
//   on a device whose tile roles alternate; 60 operation names, 20 kernels, one to
//   three metadata entries per step and one to four exchange activities per exchange
//   step, drawn per program. Programs come in pairs whose steps differ in exactly one
//   field, a different field from step to step.
// grouped: the interleaved programs, but every four tiles share one content: each
//   group's exchange steps carry activities and event cycles of their own.
// unshared: the same with no two tiles alike, as on a real device, where each tile's
//   exchange steps carry its own activities and event cycles.
// random: drawn from the seed: the number of programs and their lengths, the
//   program of each tile, texts (some multi-byte UTF-8, some empty), metadata and
//   activity counts, and about one sample in a hundred whose step occurs only once.
enum class Shape { Repetitive, Interleaved, Grouped, Unshared, Random };

// Tiles that share one content in a shape (0: as many as run the same program).
std::uint32_t tiles_per_content(Shape shape) {
  switch (shape) {
    case Shape::Grouped:
      return 4;
    case Shape::Unshared:
      return 1;
    default:
      return 0;
  }
}

// An exchange step made the content of `variant`: its event cycles and activities
// moved by amounts of that variant's own.
ProfileStep exchange_variant(ProfileStep step, std::uint32_t variant) {
  const std::uint32_t shift = 1 + variant % 211;
  step.exchange_event_cycles += shift;
  for (std::size_t a = 0; a < step.exchange_activities.size(); ++a) {
    auto& activity = step.exchange_activities[a];
    const std::uint32_t move = (variant * 7 + static_cast<std::uint32_t>(a) * 13) % 97;
    activity.start_cycle += move;
    activity.end_cycle += move + variant % 5;
  }
  return step;
}

using Program = std::vector<std::shared_ptr<const ProfileStep>>;

Program shared(std::vector<ProfileStep> steps) {
  Program program;
  for (auto& step : steps) program.push_back(std::make_shared<const ProfileStep>(std::move(step)));
  return program;
}

const std::vector<std::string>& operation_names() {
  static const std::vector<std::string> names = [] {
    const char* parts[] = {"attention/qkv_projection",
                           "attention/scores",
                           "attention/softmax",
                           "attention/context",
                           "attention/output",
                           "mlp/up_projection",
                           "mlp/gate",
                           "mlp/gelu",
                           "mlp/down_projection",
                           "residual/add",
                           "residual/layer_norm",
                           "embedding/gather"};
    std::vector<std::string> result;
    for (int block = 0; block < 5; ++block) {
      for (const char* part : parts) result.push_back(fmt::format("decoder.{}/{}", block, part));
    }
    return result;
  }();
  return names;
}

const std::vector<std::string>& kernel_names() {
  static const std::vector<std::string> names = {
      "matmul_f16_tile",  "matmul_f32_tile", "batched_matmul_f16", "softmax_f32_rows",
      "gelu_f16_vector",  "silu_f16_vector", "layer_norm_f32",     "rms_norm_f32",
      "add_f16_vector",   "mul_f16_vector",  "gather_rows_i32",    "scatter_rows_i32",
      "transpose_f16",    "reduce_sum_f32",  "reduce_max_f32",     "cast_f16_f32",
      "rotary_embed_f16", "conv1d_f16",      "copy_strided",       "quantize_i8"};
  return names;
}

// The base plan of a program pair, and its second member: the same steps with one
// field changed per step, the field rotating with the step's position.
Program interleaved_program(std::size_t steps, std::uint32_t program) {
  const std::uint32_t pair = program / 2;
  Random random(0x9a1700ULL + pair);
  const auto& operations = operation_names();
  const auto& kernels = kernel_names();
  std::vector<ProfileStep> plan;
  std::uint32_t phase = 0;
  while (plan.size() < steps) {
    const std::uint32_t epoch = phase / 64 % 4;
    const std::string& operation = operations[random.between(0, 59)];
    ProfileStep exchange;
    exchange.phase = phase;
    exchange.epoch = epoch;
    exchange.operation = operation + "/operand_exchange";
    exchange.kind = ProfileStepKind::Exchange;
    exchange.exchange_event_cycles = random.between(800, 3000);
    for (std::uint32_t a = random.between(1, 4); a > 0; --a) {
      const std::uint32_t start = random.between(0, exchange.exchange_event_cycles - 100);
      exchange.exchange_activities.push_back(
          {random.between(0, 1) == 0 ? ProfileExchangeActivityKind::Send
                                     : ProfileExchangeActivityKind::Receive,
           start, start + random.between(50, exchange.exchange_event_cycles)});
    }
    exchange.metadata.push_back({"bytes", std::to_string(512 * random.between(1, 64))});
    if (random.between(0, 1) == 0) {
      exchange.metadata.push_back({"peers", std::to_string(random.between(1, 16))});
    }
    plan.push_back(std::move(exchange));

    for (std::uint32_t c = random.between(1, 2); c > 0 && plan.size() < steps; --c) {
      ProfileStep compute;
      compute.phase = phase;
      compute.epoch = epoch;
      compute.operation = operation;
      compute.kind = ProfileStepKind::Compute;
      compute.kernel = kernels[random.between(0, 19)];
      compute.metadata.push_back({"m", std::to_string(16 * random.between(1, 16))});
      if (random.between(0, 2) != 0) {
        compute.metadata.push_back({"invocations", std::to_string(random.between(1, 8))});
      }
      if (random.between(0, 2) == 0) {
        compute.metadata.push_back({"shard", fmt::format("p{}", pair)});
      }
      plan.push_back(std::move(compute));
    }
    ++phase;
    if (phase % 8 == 0 && plan.size() < steps) {
      ProfileStep sync;
      sync.phase = phase++;
      sync.epoch = epoch;
      sync.operation = fmt::format("decoder.{}/barrier", phase / 64);
      sync.kind =
          random.between(0, 3) == 0 ? ProfileStepKind::Idle : ProfileStepKind::Synchronization;
      sync.metadata.push_back({"scope", "device"});
      plan.push_back(std::move(sync));
    }
  }
  plan.resize(steps);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    auto& step = plan[i];
    step.local_index = static_cast<std::uint32_t>(i);
    if (program % 2 == 0) continue;
    switch (i % 5) {
      case 0:
        step.metadata.back().value += "+";
        break;
      case 1:
        step.epoch ^= 1;
        break;
      case 2:
        if (!step.exchange_activities.empty()) {
          ++step.exchange_activities.back().end_cycle;
        } else {
          step.kernel = step.kernel.empty() ? kernel_names()[program] : step.kernel + "_v2";
        }
        break;
      case 3:
        step.metadata.front().name += "_alt";
        break;
      case 4:
        step.operation += ".1";
        break;
    }
  }
  return shared(std::move(plan));
}

Program repetitive_program(std::size_t steps, std::uint32_t program) {
  return shared(plan(steps, program));
}

std::string random_text(Random& random, std::size_t longest) {
  static const char* const pieces[] = {"a", "b", "x", "_", "/", ".", "7", "µ", "→", "é", "数"};
  std::string text;
  for (std::uint32_t n = random.between(0, static_cast<std::uint32_t>(longest)); n > 0; --n) {
    text += pieces[random.between(0, 10)];
  }
  return text;
}

ProfileStep random_step(Random& random, std::uint32_t index) {
  ProfileStep step;
  step.local_index = index;
  step.phase = random.between(0, 400);
  step.epoch = random.between(0, 3);
  step.operation = random.between(0, 3) == 0 ? random_text(random, 40)
                                             : operation_names()[random.between(0, 59)];
  step.kind = static_cast<ProfileStepKind>(random.between(0, 3));
  step.kernel = random.between(0, 2) == 0 ? std::string() : kernel_names()[random.between(0, 19)];
  for (std::uint32_t m = random.between(0, 4); m > 0; --m) {
    step.metadata.push_back({random_text(random, 8), random_text(random, 12)});
  }
  if (step.kind == ProfileStepKind::Exchange || random.between(0, 9) == 0) {
    step.exchange_event_cycles = random.between(0, 5) == 0 ? 0 : random.between(10, 4000);
    for (std::uint32_t a = random.between(0, 5); a > 0; --a) {
      step.exchange_activities.push_back(
          {static_cast<ProfileExchangeActivityKind>(random.between(0, 1)), random.between(0, 4000),
           random.between(0, 4000)});
    }
  }
  return step;
}

std::vector<Program> random_programs(std::size_t steps, Random& random) {
  std::vector<Program> programs(random.between(2, 16));
  for (auto& program : programs) {
    const auto length = random.between(static_cast<std::uint32_t>(steps * 9 / 10),
                                       static_cast<std::uint32_t>(steps * 11 / 10));
    std::vector<ProfileStep> plan;
    for (std::uint32_t i = 0; i < length; ++i) plan.push_back(random_step(random, i));
    program = shared(std::move(plan));
  }
  return programs;
}

std::uint32_t step_cycles(const ProfileStep& step, Random& random) {
  switch (step.kind) {
    case ProfileStepKind::Exchange:
      return step.exchange_event_cycles + random.between(20, 400);
    case ProfileStepKind::Compute:
      return random.between(2000, 30000);
    case ProfileStepKind::Synchronization:
      return random.between(50, 900);
    case ProfileStepKind::Idle:
      return random.between(10, 100);
  }
  return 0;
}

void write_large(const std::string& path, std::uint32_t tile_count, std::size_t samples,
                 Shape shape, std::uint64_t seed, const std::string& slower_kernel) {
  Random random(seed);
  std::vector<Program> programs;
  std::vector<std::uint32_t> program_of(tile_count);
  switch (shape) {
    case Shape::Repetitive: {
      constexpr std::uint32_t kPrograms = 4;  // each on a contiguous block of tiles
      for (std::uint32_t p = 0; p < kPrograms; ++p)
        programs.push_back(repetitive_program(samples, p));
      const std::uint32_t block = (tile_count + kPrograms - 1) / kPrograms;
      for (std::uint32_t t = 0; t < tile_count; ++t) program_of[t] = t / block;
      break;
    }
    case Shape::Interleaved:
    case Shape::Grouped:
    case Shape::Unshared: {
      constexpr std::uint32_t kPrograms = 8;
      for (std::uint32_t p = 0; p < kPrograms; ++p)
        programs.push_back(interleaved_program(samples, p));
      std::uint32_t previous = 0;
      for (std::uint32_t t = 0; t < tile_count; ++t) {
        previous = (previous + random.between(1, kPrograms - 1)) % kPrograms;
        program_of[t] = previous;
      }
      break;
    }
    case Shape::Random:
      programs = random_programs(samples, random);
      for (auto& p : program_of)
        p = random.between(0, static_cast<std::uint32_t>(programs.size() - 1));
      break;
  }

  const std::uint32_t share = tiles_per_content(shape);
  mox_package::ProfileReportBuilder report(1500000000, tile_count);
  for (std::uint32_t t = 0; t < tile_count; ++t) {
    const auto& steps = programs[program_of[t]];
    report.begin_tile(t, steps.size());
    // Seed 1 keeps the timings of the profiles generated before seeds varied them.
    Random timing(0xb16ULL + t + (seed - 1) * 0x100000000ULL);
    std::uint32_t now = 7000000 + timing.between(0, 5000);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const ProfileStep* step = steps[i].get();
      ProfileStep own;
      if (shape == Shape::Random && random.between(0, 99) == 0) {
        own = *step;  // a step seen only here: one field changed
        own.exchange_event_cycles ^= 1U + random.between(0, 1000);
        step = &own;
      } else if (share != 0 && step->kind == ProfileStepKind::Exchange) {
        own = exchange_variant(*step, t / share);
        step = &own;
      }
      std::uint32_t cycles = step_cycles(*step, timing);
      if (!slower_kernel.empty() && step->kind == ProfileStepKind::Compute &&
          step->kernel == slower_kernel) {
        cycles += cycles / 10;
      }
      report.add_sample(*step, now, now + cycles);
      now += cycles;
    }
  }
  auto output = mox_base::OutputFile::create(path);
  std::move(report).finish().write(output.fd());
  output.commit();
}

[[noreturn]] void usage() {
  std::fputs(
      "usage: mox-sample-profile package PACKAGE DEVICE_OUTPUT [TILES [STEPS [--no-plan]]]\n"
      "       mox-sample-profile large PROFILE [TILES [SAMPLES [SHAPE [SEED [SLOWER_KERNEL]]]]]\n"
      "         SHAPE: repetitive (default), interleaved, grouped, unshared or random\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() >= 3 && args.size() <= 6 && args[0] == "package") {
      const auto tiles = args.size() > 3 ? std::stoul(args[3]) : 16UL;
      const auto steps = args.size() > 4 ? std::stoul(args[4]) : 40UL;
      if (args.size() > 5 && args[5] != "--no-plan") usage();
      write_package(args[1], args[2], static_cast<std::uint32_t>(tiles), steps, args.size() <= 5);
    } else if (args.size() >= 2 && args.size() <= 7 && args[0] == "large") {
      const auto tiles = args.size() > 2 ? std::stoul(args[2]) : 2048UL;
      const auto samples = args.size() > 3 ? std::stoul(args[3]) : 2000UL;
      const std::string shape_name = args.size() > 4 ? args[4] : "repetitive";
      const auto seed = args.size() > 5 ? std::stoull(args[5]) : 1ULL;
      const std::string slower = args.size() > 6 ? args[6] : std::string();
      Shape shape = Shape::Repetitive;
      if (shape_name == "interleaved") {
        shape = Shape::Interleaved;
      } else if (shape_name == "grouped") {
        shape = Shape::Grouped;
      } else if (shape_name == "unshared") {
        shape = Shape::Unshared;
      } else if (shape_name == "random") {
        shape = Shape::Random;
      } else if (shape_name != "repetitive") {
        usage();
      }
      write_large(args[1], static_cast<std::uint32_t>(tiles), samples, shape, seed, slower);
    } else {
      usage();
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "mox-sample-profile: %s\n", error.what());
    return 1;
  }
  return 0;
}
