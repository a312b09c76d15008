// mox-simulate: deterministic simulation of the device stack.
//
// Each seed draws a run: a random valid application (workload.hpp), the emulated
// device's timing (latency and busy ranges, its own seed), sometimes buffers left
// attached by an earlier process, and sometimes one injected device fault. The run
// goes through the driver as the command line does: device-probe, then the runtime
// opens, loads, starts a host exchange session and invokes the calls. Then the
// invariants are checked:
//   - success: every tile received its image, every call returned the emulated
//     program's bytes, the device saw no protocol fault;
//   - failure: the error is exactly the one the injected fault predicts;
//   - always: nothing stays attached, the exchange blocks and CCSR are restored,
//     and no wait ran past its timeout in virtual time;
//   - after an injected fault, the same workload with faults off and no latency
//     must succeed (liveness).
// A failing seed prints its parameters and a command that replays it. Exit status:
// 0 all passed, 1 a wrong result, 2 a liveness failure, 3 a crash (an error of
// another kind than the driver's), 4 interrupted before the last seed (a real
// termination signal never reaches a simulated run; it stops the simulation between
// seeds).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <xxhash.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mox_driver/device.hpp>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/loader.hpp>
#include <mox_driver/signals.hpp>
#include <mox_emulator/bootloader_elf.hpp>
#include <mox_emulator/configuration_image.hpp>
#include <mox_emulator/emulated_device.hpp>
#include <mox_emulator/random.hpp>
#include <mox_runtime/runtime.hpp>
#include <mox_runtime/runtime_error.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workload.hpp"

namespace {

using mox_emulator::Random;
using namespace mox_driver;
using namespace std::chrono_literals;

enum class Verdict { Pass = 0, WrongResult = 1, Liveness = 2, Crash = 3 };

// The model behind the last device opened through "sim:", for the checks.
std::shared_ptr<mox_emulator::EmulatedDevice> last_model;

void register_simulated_devices() {
  register_node_opener("sim:", [](const std::string& path) {
    last_model = std::make_shared<mox_emulator::EmulatedDevice>(
        mox_emulator::Options::parse(std::string_view(path).substr(4)));
    return last_model->node();
  });
}

std::string os_error(const char* operation, int code) {
  return fmt::format("{}: {} (os error {})", operation, std::strerror(code), code);
}

std::string mark_timeout(std::uint32_t reg, std::uint32_t observed) {
  return fmt::format("device timeout: HSP register 0x{:x}: expected 0, observed {}", reg, observed);
}

struct Run {
  std::uint64_t seed = 0;
  mox_simulation::Workload workload;
  std::vector<std::uint8_t> bootloader;
  std::vector<std::uint8_t> configuration;
  std::string timing;  // device options of the run without a fault
  std::string fault;   // the injected fault option, or empty
  std::string signal;  // the drawn termination signal option, or empty
  std::optional<std::string> expected_error;
};

std::string range(Random& random, std::uint64_t low_max, std::uint64_t high_max) {
  const auto low = random.between(0, low_max);
  return fmt::format("{}..{}", low, random.between(low, high_max));
}

// max(min, exponential(mean)) with a drawn minimum and mean.
std::string exponential(Random& random, std::uint64_t min_max, std::uint64_t mean_max) {
  return fmt::format("{}~{}", random.between(0, min_max), random.between(1, mean_max));
}

// Swarm testing: each seed draws its own timing, latency 0 and no busy periods
// included: fixed, uniform, or long-tailed (exponential), and sometimes rare delays
// past the driver's 2 s and 10 s timeouts.
std::string draw_timing(Random& random, std::uint64_t seed, const mox_package::Application& app) {
  std::string options = fmt::format("seed={}", seed);
  switch (random.between(0, 4)) {
    case 0:
      options += ",latency-us=0";
      break;
    case 1:
      options += fmt::format(",latency-us={}", random.between(1, 500));
      break;
    case 2:
      options += ",latency-us=" + range(random, 200, 3000);
      break;
    case 3:
      options += ",latency-us=" + range(random, 1000, 200000);
      break;
    default:
      options += ",latency-us=" + exponential(random, 200, random.chance(1, 4) ? 500000 : 2000);
      break;
  }
  if (random.chance(1, 2)) {
    options += random.chance(1, 2)
                   ? ",busy-us=" + range(random, 100, random.chance(1, 8) ? 2000000 : 20000)
                   : ",busy-us=" + exponential(random, 100, random.chance(1, 4) ? 1000000 : 5000);
  }
  if (random.chance(1, 6)) {
    // Rare delays, some past the autoloader's 2 s, some past the marks' 10 s.
    const auto low = random.between(1'500'000, 12'000'000);
    options += fmt::format(",tail-rate={},tail-us={}..{}", random.between(20, 3000), low,
                           low + random.between(0, 8'000'000));
  }
  if (random.chance(1, 4)) {
    // An earlier process left pages of this application attached (never index 0,
    // which the loader takes without clearing).
    std::vector<std::uint32_t> stale;
    for (const auto& page : app.host_exchange.pages) {
      if (page.index != 0 && random.chance(1, 2)) stale.push_back(page.index);
    }
    if (!stale.empty()) options += fmt::format(",stale-attach={}", fmt::join(stale, "/"));
  }
  return options;
}

// The phase that the n-th acknowledgement of the device's life hands over: the
// session start's is the first, then one per phase of each invocation in order.
std::optional<std::pair<const mox_package::HostCall*, std::uint32_t>> phase_of_acknowledgement(
    const Run& run, std::uint64_t n) {
  std::uint64_t ack = 1;
  for (const auto& invocation : run.workload.invocations) {
    for (const auto& call : run.workload.app.host_exchange.calls) {
      if (call.name != invocation.call) continue;
      for (std::uint32_t p = 0; p < call.phases; ++p) {
        if (++ack == n) return std::pair{&call, p};
      }
    }
  }
  return std::nullopt;
}

// The error the driver must give when it rightly gives up the device's step
// `give_up` after its timeout.
std::string timeout_error(const Run& run, const mox_emulator::EmulatedDevice::GiveUp& give_up) {
  const auto& step = give_up.step;
  const auto loading = [&](std::string_view name) {
    return fmt::format("device timeout: {}: {}", name,
                       mark_timeout(REG_HSP_MARK, give_up.observed));
  };
  if (step == "autoloader") return "device timeout: hardware autoloader";
  if (step.starts_with("batch ")) return loading("bootloader " + step);
  if (step == "before execute sentinel" || step == "execute sentinel") return loading(step);
  if (step == "initial synchronization") return loading("application initial sync");
  const auto plain = mark_timeout(REG_HSP_HOST_SYNC, give_up.observed);
  if (step.starts_with("acknowledgement ")) {
    // The wait after a phase's hand-over names the call and the phase.
    const auto n = std::stoull(step.substr(std::strlen("acknowledgement ")));
    if (const auto phase = phase_of_acknowledgement(run, n)) {
      return fmt::format("device timeout: host call {} phase {}/{}: {}", phase->first->name,
                         phase->second, phase->first->phases, plain);
    }
  }
  return plain;  // the session start's waits and the wait before a phase
}

// One of the device's fault options at a random step, and the error it must give.
void draw_fault(Random& random, Run& run) {
  const auto& app = run.workload.app;
  const auto& x = app.host_exchange;
  const std::uint64_t batches = app.tiles.size() / LOADER_BATCH_TILES;
  const auto busy = [](std::string_view step) {
    return fmt::format("device timeout: {}: {}", step, mark_timeout(REG_HSP_MARK, 1));
  };
  switch (random.between(0, 7)) {
    case 0: {
      const auto batch = random.between(0, batches - 1);
      run.fault = fmt::format("stuck-mark={}", batch);
      run.expected_error = busy(fmt::format("bootloader batch {}", batch));
      break;
    }
    case 1:
      run.fault = "stuck-mark=sentinel";
      run.expected_error = busy("execute sentinel");
      break;
    case 2:
      run.fault = "stuck-mark=initial-sync";
      run.expected_error = fmt::format("device timeout: application initial sync: {}",
                                       mark_timeout(REG_HSP_MARK, x.startup_mark & 0xffff));
      break;
    case 3: {
      // Acknowledgement 1 is the session start's, then one per phase of each call.
      std::uint64_t total = 1;
      for (const auto& invocation : run.workload.invocations) {
        for (const auto& call : x.calls) total += call.name == invocation.call ? call.phases : 0;
      }
      const auto n = random.between(1, total);
      run.fault = fmt::format("stuck-sync={}", n);
      run.expected_error = mark_timeout(REG_HSP_HOST_SYNC, 1);
      std::uint64_t ack = 1;
      for (const auto& invocation : run.workload.invocations) {
        for (const auto& call : x.calls) {
          if (call.name != invocation.call) continue;
          for (std::uint32_t p = 0; p < call.phases; ++p) {
            if (++ack == n) {
              run.expected_error =
                  fmt::format("device timeout: host call {} phase {}/{}: {}", call.name, p,
                              call.phases, mark_timeout(REG_HSP_HOST_SYNC, 1));
            }
          }
        }
      }
      break;
    }
    case 4:
      run.fault = fmt::format("autoloader-busy={}", random.between(1, 2));
      run.expected_error = "device timeout: hardware autoloader";
      break;
    case 5:
      // The loader's transport is attach 1, the session's pages follow.
      run.fault = fmt::format("refuse-attach={}", random.between(1, 1 + x.attach_order.size()));
      run.expected_error = os_error("attach host buffer", ENOMEM);
      break;
    case 6: {
      static constexpr std::pair<const char*, const char*> kRequests[] = {
          {"attach", "attach MOX"},
          {"set-id", "set MOX ID"},
          {"mailbox", "MCU mailbox transaction"},
          {"stop-monitoring", "stop monitoring"},
          {"start-monitoring", "start monitoring"},
          {"accumulate-errors", "accumulate errors"},
          {"notify-reset", "notify reset"},
          {"set-secondary-id", "set secondary MOX ID"},
          {"detach-all", "detach all host buffers"},
      };
      const auto& [name, operation] = kRequests[random.between(0, std::size(kRequests) - 1)];
      run.fault = fmt::format("fail-request={}", name);
      run.expected_error = os_error(operation, EIO);
      break;
    }
    default:
      // Any upper half but the reset request's.
      std::uint64_t upper = random.between(0, 0xfffe);
      if (upper >= 0x4078) ++upper;
      run.fault = fmt::format("mailbox-reply={:#x}", upper << 16 | random.between(0, 0xffff));
      run.expected_error = "invalid device data: unexpected MCU reset response";
      break;
  }
}

Run draw_run(std::uint64_t seed, std::uint32_t max_tiles) {
  Run run;
  run.seed = seed;
  Random parameters(seed, 10);
  Random workload(seed, 11);
  Random faults(seed, 12);
  run.workload = mox_simulation::draw_workload(workload, max_tiles);
  run.bootloader = mox_emulator::sample_bootloader_elf(
      static_cast<std::uint32_t>(parameters.between(1, 1024) * 4));
  run.configuration =
      mox_emulator::configuration_image(std::vector<std::pair<std::uint32_t, std::uint32_t>>{
          {0x4000, static_cast<std::uint32_t>(parameters.next())},
          {REG_HSP_MARK, 5},
          {REG_HSP_HOST_SYNC, 1}});
  run.timing = draw_timing(parameters, seed, run.workload.app);
  if (faults.chance(1, 4)) draw_fault(faults, run);
  Random signals(seed, 13);
  if (signals.chance(1, 8)) {
    // A termination request at a drawn check: the driver asks the node at every poll
    // round and between batches and phases, a few to thousands of times a run.
    static constexpr const char* kSignals[] = {"SIGINT", "SIGTERM", "SIGHUP"};
    const auto check = signals.between(1, std::uint64_t{1} << signals.between(0, 12));
    run.signal = fmt::format("interrupt={}@{}", kSignals[signals.between(0, 2)], check);
  }
  return run;
}

struct Outcome {
  Verdict verdict = Verdict::Pass;
  std::string detail;
  std::uint64_t fingerprint = 0;
};

// The driver error inside a runtime error, or the error itself.
std::string driver_error_text(const std::exception& error) {
  try {
    std::rethrow_if_nested(error);
  } catch (const DriverError& cause) {
    return cause.what();
  } catch (...) {
  }
  return error.what();
}

// The hash of the payload a tile must receive: its image zero-extended to the
// minimum and framed. Tiles made of the same segments share one computation.
class ImageDigests {
 public:
  std::uint64_t of(const mox_package::Application& app, const mox_package::TileImage& tile) {
    std::vector<std::uintptr_t> key;
    for (const auto& segment : tile.segments) {
      key.insert(key.end(),
                 {segment.address, segment.memory_size,
                  reinterpret_cast<std::uintptr_t>(segment.data.data()), segment.data.size()});
    }
    const auto [entry, added] = digests_.try_emplace(std::move(key), 0);
    if (added) {
      auto image = app.tile_image(tile.physical_tile);
      if (image.size() < MIN_TILE_IMAGE_BYTES) image.resize(MIN_TILE_IMAGE_BYTES, 0);
      image.resize(
          (image.size() + FRAME_PAYLOAD_BYTES - 1) / FRAME_PAYLOAD_BYTES * FRAME_PAYLOAD_BYTES, 0);
      entry->second = XXH3_64bits(image.data(), image.size());
    }
    return entry->second;
  }

 private:
  std::map<std::vector<std::uintptr_t>, std::uint64_t> digests_;
};

// Runs the command line's path on the device `options` and checks every invariant.
Outcome execute(const Run& run, const std::string& options,
                const std::optional<std::string>& expected_error) {
  const auto& app = run.workload.app;
  const std::string path = "sim:" + options;
  std::optional<std::string> error;
  Outcome outcome;
  const auto fail = [&](Verdict verdict, std::string detail) {
    if (outcome.verdict == Verdict::Pass) outcome = {verdict, std::move(detail), 0};
  };
  try {
    {
      auto probe = Device::open(path);  // device-probe
      probe.initialize();
    }
    auto runtime = mox_runtime::Runtime::open(path, run.configuration);
    runtime.load(app, run.bootloader, app.host_exchange.startup_mark);
    auto session = runtime.host_session(app);
    session->start();
    for (const auto& invocation : run.workload.invocations) {
      const auto output = session->invoke(invocation.call, invocation.input);
      if (output != mox_simulation::expected_output(run.workload, invocation)) {
        fail(Verdict::WrongResult,
             fmt::format("call {} returned other bytes than the program's", invocation.call));
      }
    }
  } catch (const mox_runtime::RuntimeError& failure) {
    error = driver_error_text(failure);
  } catch (const DriverError& failure) {
    error = failure.what();
  } catch (const std::exception& failure) {
    fail(Verdict::Crash, fmt::format("unexpected error: {}", failure.what()));
  }
  const auto& model = *last_model;
  outcome.fingerprint = model.trace_fingerprint();
  // The legal outcome, as the device saw the run: a signal it reported ends the run
  // at that check; else the first step the host rightly gave up on ends it with
  // that step's timeout; else the injected fault's error, or success.
  std::optional<std::string> expected = expected_error;
  if (model.reported_signal()) {
    expected = "interrupted by signal " + *model.reported_signal();
  } else if (!model.give_ups().empty()) {
    expected = timeout_error(run, model.give_ups().front());
  }
  if (error != expected) {
    fail(Verdict::WrongResult,
         fmt::format("expected {}, got {}", expected ? "error \"" + *expected + "\"" : "success",
                     error ? "error \"" + *error + "\"" : "success"));
  }
  // The host's protocol, as the device checks it, holds on every run.
  if (!model.faults().empty()) {
    fail(Verdict::WrongResult, "device fault: " + model.faults().front());
  }
  if (!error) {
    ImageDigests digests;
    for (const auto& tile : app.tiles) {
      const auto received = model.received_digests().find(tile.physical_tile);
      if (received == model.received_digests().end() || received->second != digests.of(app, tile)) {
        fail(Verdict::WrongResult,
             fmt::format("tile {} received another image than its own", tile.physical_tile));
        break;
      }
    }
    if (model.final_mark() != (app.host_exchange.startup_mark & 0xffff)) {
      fail(Verdict::WrongResult, "the application did not reach its startup mark");
    }
  }
  if (!model.attached().empty()) {
    fail(Verdict::WrongResult,
         fmt::format("host buffer {} still attached", model.attached().begin()->first));
  }
  if (model.register_value(REG_CCSR) != 0x30402) fail(Verdict::WrongResult, "CCSR not restored");
  for (std::uint32_t i = 0; i < xb::INSTANCES; ++i) {
    if (model.register_value(xb::address(i)) != xb::control(i >> 3)) {
      fail(Verdict::WrongResult, fmt::format("exchange block {} not restored", i));
    }
  }
  return outcome;
}

// The device options of the run: timing, then the fault and the signal drawn.
std::string device_options(const Run& run) {
  std::string options = run.timing;
  for (const auto* extra : {&run.fault, &run.signal}) {
    if (!extra->empty()) options += "," + *extra;
  }
  return options;
}

Outcome simulate(const Run& run) {
  auto outcome = execute(run, device_options(run), run.expected_error);
  if (outcome.verdict == Verdict::Pass && !(run.fault.empty() && run.signal.empty())) {
    // Liveness: without the fault and with an immediate device, the same work drains.
    const auto drained = execute(run, fmt::format("seed={},latency-us=0", run.seed), std::nullopt);
    if (drained.verdict != Verdict::Pass) {
      return {Verdict::Liveness, "without the fault: " + drained.detail, outcome.fingerprint};
    }
  }
  return outcome;
}

struct Arguments {
  std::uint64_t first = 1;
  std::uint64_t count = 100;
  std::uint64_t replay_checks = 0;
  std::uint32_t max_tiles = 2048;
  bool verbose = false;
};

[[noreturn]] void usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--seeds N] [--first S] [--seed S] [--replay-check K] [--max-tiles T] "
               "[--verbose]\n",
               program);
  std::exit(64);
}

Arguments parse_arguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto number = [&] {
      if (i + 1 >= argc) usage(argv[0]);
      return std::stoull(argv[++i]);
    };
    if (arg == "--seeds") {
      arguments.count = number();
    } else if (arg == "--first") {
      arguments.first = number();
    } else if (arg == "--seed") {
      arguments.first = number();
      arguments.count = 1;
      arguments.verbose = true;
    } else if (arg == "--replay-check") {
      arguments.replay_checks = number();
    } else if (arg == "--max-tiles") {
      arguments.max_tiles = static_cast<std::uint32_t>(std::max<std::uint64_t>(64, number()));
    } else if (arg == "--verbose") {
      arguments.verbose = true;
    } else {
      usage(argv[0]);
    }
  }
  return arguments;
}

// The command that replays one seed of this run: every option that shapes a run.
std::string reproduce_command(const char* program, std::uint64_t seed, const Arguments& arguments) {
  return fmt::format("{} --seed {} --max-tiles {}", program, seed, arguments.max_tiles);
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments arguments = parse_arguments(argc, argv);
  register_simulated_devices();
  // Termination requests stay pending until the next seed begins, and end the run
  // there: the simulated processes see only the signals their seeds draw.
  mox_driver::block_device_interrupt_signals();
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  int status = 0;
  bool interrupted = false;
  for (std::uint64_t seed = arguments.first; seed < arguments.first + arguments.count; ++seed) {
    if (const char* signal = mox_driver::pending_termination_signal()) {
      std::printf("simulation interrupted by %s before seed %llu\n", signal,
                  static_cast<unsigned long long>(seed));
      interrupted = true;
      break;
    }
    const Run run = draw_run(seed, arguments.max_tiles);
    const std::string device = "emu:" + device_options(run);
    if (arguments.verbose) {
      std::printf("seed %llu: device %s\n  workload %s\n", static_cast<unsigned long long>(seed),
                  device.c_str(), run.workload.summary.c_str());
    }
    Outcome outcome = simulate(run);
    if (outcome.verdict == Verdict::Pass && seed - arguments.first < arguments.replay_checks) {
      // The simulation itself must be deterministic: the same seed, the same trace.
      const Outcome again = simulate(draw_run(seed, arguments.max_tiles));
      if (again.fingerprint != outcome.fingerprint || again.verdict != outcome.verdict) {
        outcome = {Verdict::Crash, "a second run of the seed took another course", 0};
      }
    }
    if (outcome.verdict == Verdict::Pass) {
      ++passed;
      continue;
    }
    ++failed;
    if (status == 0) status = static_cast<int>(outcome.verdict);
    std::printf(
        "seed %llu FAILED: %s\n  device %s\n  workload %s\n  expected %s\n  reproduce with: %s\n",
        static_cast<unsigned long long>(seed), outcome.detail.c_str(), device.c_str(),
        run.workload.summary.c_str(), run.expected_error ? run.expected_error->c_str() : "success",
        reproduce_command(argv[0], seed, arguments).c_str());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("simulation: %llu seeds from %llu in %.1f s (%.1f seeds/s)\n",
              static_cast<unsigned long long>(passed + failed),
              static_cast<unsigned long long>(arguments.first), seconds,
              static_cast<double>(passed + failed) / std::max(seconds, 1e-9));
  std::printf("%llu passed, %llu failed\n", static_cast<unsigned long long>(passed),
              static_cast<unsigned long long>(failed));
  // An interrupted simulation did not run what it was asked to: never a pass.
  if (interrupted && status == 0) status = 4;
  return status;
}
