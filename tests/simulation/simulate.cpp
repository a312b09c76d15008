// mox-simulate: deterministic simulation of the device stack.
//
// Each seed draws a run (swarm testing: every parameter switched on or off and drawn
// per seed): a random valid application (workload.hpp: plain, streaming, idle and
// profiled calls, configuration writes, sometimes final mark 0, a broken copy offered
// first, a second session or load, the whole device), the emulated device's timing
// (fixed, uniform or long-tailed latencies and busy periods, rare delays past the
// driver's timeouts), frame checks on or off, sometimes buffers left attached by an
// earlier process, swarm faults (each kind on or off, firing at each of its sites
// with a drawn rate), a termination signal at a drawn poll, virtual time or answer
// of the device, a process killed at a drawn node call. All the seed's processes use
// one device model: the command line's path as processes (device-probe, then the
// runtime opens, loads, starts a host exchange session and invokes the calls). Then
// the invariants:
//   - each process ends with the legal outcome the device decides: of a signal it
//     reported, a step the host rightly gave up after its timeout and an injected
//     fault that fails a request at once, the earliest; else success with every
//     image, configuration word and call's bytes right;
//   - a broken package is refused before the device sees anything of it;
//   - the device saw no protocol fault, on every run;
//   - a process that ended on its own left nothing attached and the exchange
//     configuration restored;
//   - up to three processes meet the faults; after the last failure or a killed
//     process, a new process on the same device, healed, runs everything to success
//     within a bound of virtual time (liveness).
// A drawn 5 % of the seeds runs again in a separate process and must give the same
// fingerprint (every trace line and random draw of the device). The counters of what
// the seeds drew and met are printed at the end; with --require-coverage a counter of
// the required list that stayed 0 fails the run.
// A failing seed prints its parameters and a command that replays it. Exit status:
// 0 all passed, 1 a wrong result, 2 a liveness failure, 3 a crash (an error of
// another kind than the driver's, or a replay that took another course), 4
// interrupted before the last seed (a real termination signal never reaches a
// simulated run; it stops the simulation between seeds), 5 a required counter
// never hit.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mox_driver/device.hpp>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/host_transfer.hpp>
#include <mox_driver/loader.hpp>
#include <mox_driver/signals.hpp>
#include <mox_emulator/bootloader_elf.hpp>
#include <mox_emulator/configuration_image.hpp>
#include <mox_emulator/emulated_device.hpp>
#include <mox_emulator/random.hpp>
#include <mox_emulator/xxh3_stream.hpp>
#include <mox_runtime/runtime.hpp>
#include <mox_runtime/runtime_error.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "emulated_device_internal.hpp"
#include "host_session_internal.hpp"
#include "workload.hpp"

namespace {

using mox_emulator::EmulatedDeviceInternal;

using mox_emulator::Random;
using namespace mox_driver;
using namespace std::chrono_literals;

enum class Verdict { Pass = 0, WrongResult = 1, Liveness = 2, Crash = 3 };

// The one device of the seed being simulated: every process of the seed opens it
// through "sim:" (the rest of the path is ignored), and it outlives them all.
std::shared_ptr<mox_emulator::EmulatedDevice> seed_model;

void register_simulated_devices() {
  register_node_opener("sim:", [](const std::string&) { return seed_model->node(); });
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
  std::string timing;                               // device options of the run without a fault
  std::string fault;                                // the swarm fault options, or empty
  std::string signal;                               // the drawn termination signal option, or empty
  std::uint64_t faulty_processes = 1;               // processes that run before the device heals
  std::optional<mox_package::Application> invalid;  // offered before the package, if drawn
  std::optional<std::uint64_t> kill_at;             // the node call at which the process is killed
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

// Swarm faults: each kind is switched on or off for the seed and, when on, fires at
// each of its sites with a drawn rate of one in N, from about once in a run to once in
// many: several kinds may meet in one run and on one device. N is drawn up to a few
// times the sites a run has of the kind.
void draw_faults(Random& random, Run& run) {
  const auto& app = run.workload.app;
  const auto& x = app.host_exchange;
  const std::uint64_t batches = app.tiles.size() / LOADER_BATCH_TILES;
  std::uint64_t acknowledgements = 1;
  for (const auto& invocation : run.workload.invocations) {
    for (const auto& call : x.calls)
      acknowledgements += call.name == invocation.call ? call.phases : 0;
  }
  const std::pair<const char*, std::uint64_t> kinds[] = {
      {"stuck-mark-rate", batches + 2}, {"stuck-sync-rate", acknowledgements},
      {"autoloader-busy-rate", 2},      {"refuse-attach-rate", 1 + x.attach_order.size()},
      {"fail-request-rate", 2 * 8 + 1}, {"mailbox-reply-rate", 2},
  };
  std::vector<std::string> on;
  for (const auto& [name, sites] : kinds) {
    if (random.chance(1, 3)) on.push_back(fmt::format("{}={}", name, random.between(1, 4 * sites)));
  }
  if (on.empty()) {
    const auto& [name, sites] = kinds[random.between(0, std::size(kinds) - 1)];
    on.push_back(fmt::format("{}={}", name, random.between(1, 4 * sites)));
  }
  run.fault = fmt::format("{}", fmt::join(on, ","));
  // Processes that meet the faults before the device heals: each must end with its
  // legal outcome and leave the device as a new process needs it.
  run.faulty_processes = random.between(1, 3);
}

Run draw_run(std::uint64_t seed, std::uint32_t max_tiles) {
  Run run;
  run.seed = seed;
  Random parameters(seed, 10);
  Random workload(seed, 11);
  Random faults(seed, 12);
  run.workload = mox_simulation::draw_workload(workload, max_tiles);
  if (run.workload.invalid_package_first) {
    Random defects(seed, 16);
    run.invalid = mox_simulation::invalid_copy(run.workload, defects);
  }
  run.bootloader = mox_emulator::sample_bootloader_elf(
      static_cast<std::uint32_t>(parameters.between(1, 1024) * 4));
  run.configuration =
      mox_emulator::configuration_image(std::vector<std::pair<std::uint32_t, std::uint32_t>>{
          {0x4000, static_cast<std::uint32_t>(parameters.next())},
          {REG_HSP_MARK, 5},
          {REG_HSP_HOST_SYNC, 1}});
  run.timing = draw_timing(parameters, seed, run.workload.app);
  if (faults.chance(1, 3)) draw_faults(faults, run);
  if (faults.chance(1, 4)) run.timing += ",no-frame-check";
  Random signals(seed, 13);
  if (signals.chance(1, 4)) {
    // A termination request at a drawn poll (the driver polls a few to thousands of
    // times a run), at a drawn virtual time (it arrives while the host pauses), or
    // with a drawn answer of the device: arriving as the host is about to see its
    // step done, it is learnt of only where the driver asks before it hands the
    // device the next step.
    static constexpr const char* kSignals[] = {"SIGINT", "SIGTERM", "SIGHUP"};
    const auto* name = kSignals[signals.between(0, 2)];
    switch (signals.between(0, 2)) {
      case 0:
        run.signal = fmt::format("interrupt={}@{}", name,
                                 signals.between(1, std::uint64_t{1} << signals.between(0, 12)));
        break;
      case 1:
        run.signal = fmt::format("interrupt={}@{}us", name,
                                 signals.between(1, std::uint64_t{1} << signals.between(7, 23)));
        break;
      default:
        run.signal = fmt::format("interrupt={}@answer{}", name,
                                 signals.between(1, std::uint64_t{1} << signals.between(1, 6)));
        break;
    }
  }
  Random kills(seed, 14);
  if (kills.chance(1, 8)) {
    // The process dies at a drawn node call: during bring-up, loading or a call.
    run.kill_at = kills.between(1, std::uint64_t{1} << kills.between(3, 17));
  }
  return run;
}

struct Outcome {
  Verdict verdict = Verdict::Pass;
  std::string detail;
  // Every process's trace and every random draw of the seed, folded together.
  std::uint64_t fingerprint = 0;
  std::vector<std::string> covered;  // coverage counters this seed hit
  std::string expected = "success";  // the legal outcome of the process that failed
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
      entry->second = mox_emulator::Xxh3Stream::of(image.data(), image.size());
    }
    return entry->second;
  }

 private:
  std::map<std::vector<std::uintptr_t>, std::uint64_t> digests_;
};

// What a process that ended on its own must leave behind: nothing attached, the
// exchange blocks and CCSR as the device had them before loading.
void check_left_clean(const mox_emulator::EmulatedDevice& model,
                      const std::function<void(Verdict, std::string)>& fail) {
  if (!EmulatedDeviceInternal::left_attached(model).empty()) {
    fail(Verdict::WrongResult,
         fmt::format("host buffer {} still attached when the process closed the device",
                     EmulatedDeviceInternal::left_attached(model).front()));
  }
  if (EmulatedDeviceInternal::register_value(model, REG_CCSR) != 0x30402)
    fail(Verdict::WrongResult, "CCSR not restored");
  for (std::uint32_t i = 0; i < xb::INSTANCES; ++i) {
    if (EmulatedDeviceInternal::register_value(model, xb::address(i)) != xb::control(i >> 3)) {
      fail(Verdict::WrongResult, fmt::format("exchange block {} not restored", i));
    }
  }
}

// The final mark the runtime hands the loader, and the one the device must reach.
std::uint32_t final_mark(const Run& run) {
  return run.workload.final_mark_zero ? 0 : run.workload.app.host_exchange.startup_mark;
}

std::uint32_t reached_mark(const Run& run) {
  return run.workload.final_mark_zero
             ? static_cast<std::uint32_t>(run.workload.app.tiles.size() / LOADER_BATCH_TILES)
             : run.workload.app.host_exchange.startup_mark & 0xffff;
}

// The command line's path as processes on the seed's device: device-probe, then a
// process that opens the runtime, is refused a broken package when the workload
// offers one, loads, starts a session and invokes the calls (streaming ones deferred
// with a poll callback when the workload says so), and then, when the workload
// repeats, a second session, after a second load or on the same one.
// Returns the driver's error, if any; ProcessKilled passes through.
std::optional<std::string> run_processes(const Run& run, const std::string& path,
                                         std::vector<std::string>& covered,
                                         const std::function<void(Verdict, std::string)>& fail) {
  const auto& app = run.workload.app;
  const auto& model = *seed_model;
  // What a killed process still does is not its own: it died at the kill, even where
  // the kill landed in a release path that swallowed it.
  const auto kills = EmulatedDeviceInternal::kills(model);
  const auto fail_unless_killed = [&](Verdict verdict, std::string detail) {
    if (EmulatedDeviceInternal::kills(model) == kills) fail(verdict, std::move(detail));
  };
  try {
    {
      auto probe = Device::open(path);  // device-probe
      probe.initialize();
    }
    auto runtime = mox_runtime::Runtime::open(path, run.configuration);
    if (run.invalid) {
      const auto before = EmulatedDeviceInternal::trace_fingerprint(model);
      try {
        runtime.load(*run.invalid, run.bootloader, final_mark(run));
        fail_unless_killed(Verdict::WrongResult, "a broken package was loaded");
      } catch (const mox_runtime::RuntimeError& refused) {
        const auto text = driver_error_text(refused);
        if (text.starts_with("device timeout") || text.find("(os error") != std::string::npos) {
          fail_unless_killed(Verdict::WrongResult,
                             "a broken package failed on the device: " + text);
        }
      }
      if (EmulatedDeviceInternal::trace_fingerprint(model) != before) {
        fail_unless_killed(Verdict::WrongResult,
                           "a broken package reached the device before it was refused");
      }
      covered.push_back("invalid package refused");
    }
    const auto session_round = [&] {
      auto session = runtime.host_session(app);
      session->start();
      for (const auto& invocation : run.workload.invocations) {
        const auto& calls = app.host_exchange.calls;
        const auto& call = *std::find_if(calls.begin(), calls.end(),
                                         [&](const auto& c) { return c.name == invocation.call; });
        std::vector<std::uint8_t> output;
        if (run.workload.deferred_streaming && host_call_reuses_storage(call)) {
          std::uint64_t polls = 0;
          const auto deferred = HostSessionInternal::invoke_streaming_deferred(
              *session, invocation.call, invocation.input, [&](Device&) { ++polls; });
          output = HostSessionInternal::collect(*session, deferred);
          if (polls > 0) covered.push_back("deferred streaming polled");
        } else {
          output = session->invoke(invocation.call, invocation.input);
        }
        if (output != mox_simulation::expected_output(run.workload, invocation)) {
          fail_unless_killed(
              Verdict::WrongResult,
              fmt::format("call {} returned other bytes than the program's", invocation.call));
        }
      }
    };
    runtime.load(app, run.bootloader, final_mark(run));
    session_round();
    if (run.workload.repeat == mox_simulation::Repeat::Load) {
      runtime.load(app, run.bootloader, final_mark(run));
      session_round();
      covered.push_back("second load");
    }
  } catch (const mox_runtime::RuntimeError& failure) {
    return driver_error_text(failure);
  } catch (const DriverError& failure) {
    return std::string(failure.what());
  } catch (const mox_emulator::ProcessKilled&) {
    throw;
  } catch (const std::exception& failure) {
    fail_unless_killed(Verdict::Crash, fmt::format("unexpected error: {}", failure.what()));
  }
  return std::nullopt;
}

// The kinds of error a run can end with, for the coverage counters.
std::string outcome_kind(const std::optional<std::string>& error) {
  if (!error) return "outcome success";
  if (error->starts_with("interrupted by signal")) return "outcome interrupted";
  if (error->starts_with("device timeout")) return "outcome timeout";
  if (error->find("(os error") != std::string::npos) return "outcome refused request";
  return "outcome invalid device data";
}

// The device options of the run: timing, then the fault and the signal drawn.
std::string device_options(const Run& run) {
  std::string options = run.timing;
  for (const auto* extra : {&run.fault, &run.signal}) {
    if (!extra->empty()) options += "," + *extra;
  }
  return options;
}

// Simulates one seed on one device model and checks every invariant:
//   - the outcome is the legal one the device decides (signal, timeout given up on,
//     injected fault, else success with every image and every call's bytes right);
//   - the device saw no protocol fault, whatever the outcome;
//   - a process that ended on its own left nothing attached and the exchange
//     configuration restored;
//   - after a fault, a signal, a timeout or a killed process, a new process on the
//     same device, now healthy, loads and runs everything to success within a bound
//     of virtual time (liveness).
// The error a fault the device injected gives at once, or nothing for one that ends
// the process through a timeout (the host's give-up decides that error).
std::optional<std::string> injected_error(const mox_emulator::EmulatedDevice::Injected& injected) {
  if (injected.fault == "refuse-attach") return os_error("attach host buffer", ENOMEM);
  if (injected.fault == "mailbox-reply") {
    return "invalid device data: unexpected MCU reset response";
  }
  if (injected.fault == "fail-request") {
    static const std::map<std::string, const char*> kOperations = {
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
    return os_error(kOperations.at(injected.detail), EIO);
  }
  return std::nullopt;
}

// Where one process's entries begin in the model's logs.
struct ProcessStart {
  std::size_t give_ups = 0;
  std::size_t injected = 0;
};

// The legal outcome of the process that began at `start`, as the device saw it: of a
// signal it reported, the first step the host rightly gave up after its timeout, and
// the first injected fault that fails a request at once, the earliest ends the process
// with its error; without any, success.
std::optional<std::string> legal_outcome(const Run& run, const mox_emulator::EmulatedDevice& model,
                                         const ProcessStart& start,
                                         std::vector<std::string>& covered) {
  std::optional<std::pair<std::uint64_t, std::string>> first;
  const auto consider = [&](std::uint64_t at, std::string error) {
    if (!first || at < first->first) first.emplace(at, std::move(error));
  };
  if (EmulatedDeviceInternal::reported_signal(model)) {
    consider(EmulatedDeviceInternal::signal_at(model),
             "interrupted by signal " + *EmulatedDeviceInternal::reported_signal(model));
    covered.push_back("signal " + *EmulatedDeviceInternal::reported_signal(model));
  }
  if (EmulatedDeviceInternal::give_ups(model).size() > start.give_ups) {
    const auto& give_up = EmulatedDeviceInternal::give_ups(model)[start.give_ups];
    consider(give_up.at, timeout_error(run, give_up));
    covered.push_back("give-up " + give_up.step.substr(0, give_up.step.find(' ')));
  }
  for (std::size_t i = start.injected; i < EmulatedDeviceInternal::injected(model).size(); ++i) {
    const auto& injected = EmulatedDeviceInternal::injected(model)[i];
    covered.push_back("fired " + injected.fault);
    if (const auto error = injected_error(injected)) consider(injected.at, *error);
  }
  if (!first) return std::nullopt;
  return first->second;
}

// Simulates one seed on one device model and checks every invariant:
//   - each process ends with the legal outcome the device decides (a signal, a
//     timeout given up on, an injected fault's error, else success with every image
//     and every call's bytes right);
//   - the device saw no protocol fault, whatever the outcome;
//   - a process that ended on its own left nothing attached and the exchange
//     configuration restored;
//   - a failed process is followed by up to two more on the faulty device; after the
//     last failure or a killed process, a new process on the same device, now
//     healthy, loads and runs everything to success within a bound of virtual time
//     (liveness).
Outcome simulate(const Run& run) {
  auto options = mox_emulator::Options::parse(device_options(run));
  options.keep_digests = true;  // every image is checked against its package
  seed_model = std::make_shared<mox_emulator::EmulatedDevice>(std::move(options));
  auto& model = *seed_model;
  Outcome outcome;
  const auto fail = [&](Verdict verdict, std::string detail) {
    if (outcome.verdict == Verdict::Pass) {
      outcome.verdict = verdict;
      outcome.detail = std::move(detail);
    }
  };
  const std::string path = "sim:";
  if (run.kill_at) model.kill_after(*run.kill_at);
  const auto check_loaded = [&](const std::function<void(Verdict, std::string)>& fail) {
    const auto& app = run.workload.app;
    ImageDigests digests;
    for (const auto& tile : app.tiles) {
      const auto received =
          EmulatedDeviceInternal::received_digests(model).find(tile.physical_tile);
      if (received == EmulatedDeviceInternal::received_digests(model).end() ||
          received->second != digests.of(app, tile)) {
        fail(Verdict::WrongResult,
             fmt::format("tile {} received another image than its own", tile.physical_tile));
        break;
      }
    }
    if (EmulatedDeviceInternal::final_mark(model) != reached_mark(run)) {
      fail(Verdict::WrongResult, "the application did not reach its final mark");
    }
    for (const auto& write : app.device_config_writes) {
      if (EmulatedDeviceInternal::register_value(model, write.offset) != write.value) {
        fail(Verdict::WrongResult,
             fmt::format("configuration word {:#x} not written after loading", write.offset));
      }
    }
  };
  std::optional<std::string> error;
  bool killed = false;
  for (std::uint64_t process = 0; process < run.faulty_processes; ++process) {
    const ProcessStart start{EmulatedDeviceInternal::give_ups(model).size(),
                             EmulatedDeviceInternal::injected(model).size()};
    const auto kills = EmulatedDeviceInternal::kills(model);
    try {
      error = run_processes(run, path, outcome.covered, fail);
    } catch (const mox_emulator::ProcessKilled&) {
    }
    if (EmulatedDeviceInternal::kills(model) != kills) {
      killed = true;
      outcome.covered.push_back("killed process");
      break;
    }
    const auto expected = legal_outcome(run, model, start, outcome.covered);
    outcome.covered.push_back(outcome_kind(error));
    if (error != expected) {
      fail(Verdict::WrongResult, fmt::format("process {}: expected {}, got {}", process + 1,
                                             expected ? "error \"" + *expected + "\"" : "success",
                                             error ? "error \"" + *error + "\"" : "success"));
      outcome.expected = expected ? *expected : "success";
    }
    check_left_clean(model, fail);
    if (!error) {
      check_loaded(fail);
      break;
    }
    if (process > 0) outcome.covered.push_back("failed again on the faulty device");
    // A signal was the process's own: the next one starts without it.
    model.forget_signal();
  }
  if (EmulatedDeviceInternal::injected(model).size() >= 2)
    outcome.covered.push_back("faults met on one device");
  // The host's protocol, as the device checks it, holds on every run.
  if (!EmulatedDeviceInternal::faults(model).empty())
    fail(Verdict::WrongResult, "device fault: " + EmulatedDeviceInternal::faults(model).front());
  if (outcome.verdict == Verdict::Pass && (killed || error)) {
    // Liveness on the same device: whatever the last process left, a new one runs.
    const auto live_fail = [&](Verdict, std::string detail) {
      fail(Verdict::Liveness, "a new process on the same device: " + detail);
    };
    model.heal();
    const auto started = model.now();
    const auto acknowledgements = EmulatedDeviceInternal::acknowledgements(model);
    std::optional<std::string> again;
    try {
      again = run_processes(run, path, outcome.covered, live_fail);
    } catch (const mox_emulator::ProcessKilled&) {
      again = "killed again";
    }
    if (again) {
      live_fail(Verdict::Liveness, "failed with " + *again);
    } else {
      check_loaded(live_fail);
      check_left_clean(model, live_fail);
      if (!EmulatedDeviceInternal::faults(model).empty())
        live_fail(Verdict::Liveness,
                  "device fault " + EmulatedDeviceInternal::faults(model).front());
      // What a healthy device does takes a minute of virtual time at most, beyond three
      // times its drawn latency and busy period for each hand-over (every batch of at
      // most two loads, their sentinels and marks, every acknowledgement); a process
      // that waited out a timeout on what the last one left takes more.
      const auto& drawn = EmulatedDeviceInternal::options(model);
      const auto per_step = std::chrono::microseconds(drawn.latency_us.high + drawn.busy_us.high);
      const auto handovers = EmulatedDeviceInternal::acknowledgements(model) - acknowledgements +
                             2 * (run.workload.app.tiles.size() / LOADER_BATCH_TILES + 3);
      const auto bound = 60s + 3 * static_cast<std::int64_t>(handovers) * per_step;
      if (model.now() - started > bound) {
        live_fail(
            Verdict::Liveness,
            fmt::format(
                "took {} s of virtual time, more than {} s",
                std::chrono::duration_cast<std::chrono::seconds>(model.now() - started).count(),
                std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
      }
    }
  }
  outcome.fingerprint = EmulatedDeviceInternal::trace_fingerprint(model) ^
                        (EmulatedDeviceInternal::random_draws(model) * 0x9e3779b97f4a7c15ULL);
  outcome.covered.push_back(fmt::format(
      "processes {}", std::min<std::uint64_t>(EmulatedDeviceInternal::processes(model), 4)));
  seed_model.reset();
  return outcome;
}

struct Arguments {
  std::uint64_t first = 1;
  std::uint64_t count = 100;
  std::uint32_t max_tiles = 2048;
  std::uint64_t jobs = 1;
  std::uint64_t replay_percent = 5;
  bool require_coverage = false;
  bool verbose = false;
};

[[noreturn]] void usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--seeds N] [--first S] [--seed S] [--max-tiles T] [--jobs J] "
               "[--replay-percent P] [--require-coverage] [--verbose]\n",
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
    } else if (arg == "--max-tiles") {
      arguments.max_tiles = static_cast<std::uint32_t>(std::max<std::uint64_t>(64, number()));
    } else if (arg == "--jobs") {
      arguments.jobs = std::max<std::uint64_t>(1, number());
    } else if (arg == "--replay-percent") {
      arguments.replay_percent = std::min<std::uint64_t>(100, number());
    } else if (arg == "--require-coverage") {
      arguments.require_coverage = true;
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

// What a run draws and meets, counted over the seeds. The test suite's seed count
// must meet every one of kRequired at least once.
using Coverage = std::map<std::string, std::uint64_t>;

const std::vector<std::string> kRequired = {
    "fired stuck-mark",
    "fired stuck-sync",
    "fired autoloader-busy",
    "fired refuse-attach",
    "fired fail-request",
    "fired mailbox-reply",
    "faults met on one device",
    "failed again on the faulty device",
    "frame check off",
    "drawn signal",
    "signal at a poll",
    "signal at a time",
    "signal with an answer",
    "drawn kill",
    "drawn tail",
    "latency exponential",
    "busy periods",
    "stale-attach",
    "call plain",
    "call stream",
    "call idle",
    "tiles over 256",
    "tiles 2048",
    "call profile",
    "deferred streaming polled",
    "configuration writes",
    "final mark 0",
    "second load",
    "invalid package refused",
    "outcome success",
    "outcome timeout",
    "outcome interrupted",
    "outcome refused request",
    "outcome invalid device data",
    "killed process",
    "give-up batch",
    "give-up autoloader",
    "give-up acknowledgement",
    "processes 4",
};

std::vector<std::string> drawn_features(const Run& run) {
  std::vector<std::string> features;
  for (std::string_view rest = run.fault; !rest.empty();) {
    const auto item = rest.substr(0, rest.find(','));
    features.push_back("fault " + std::string(item.substr(0, item.find("-rate="))));
    rest.remove_prefix(std::min(rest.size(), item.size() + 1));
  }
  if (run.timing.find("no-frame-check") != std::string::npos) features.push_back("frame check off");
  if (!run.signal.empty()) {
    features.push_back("drawn signal");
    features.push_back(run.signal.ends_with("us")                        ? "signal at a time"
                       : run.signal.find("@answer") != std::string::npos ? "signal with an answer"
                                                                         : "signal at a poll");
  }
  if (run.kill_at) features.push_back("drawn kill");
  if (run.timing.find("tail-rate") != std::string::npos) features.push_back("drawn tail");
  if (run.timing.find("latency-us=") != std::string::npos &&
      run.timing.find('~', run.timing.find("latency-us=")) <
          run.timing.find(',', run.timing.find("latency-us="))) {
    features.push_back("latency exponential");
  }
  if (run.timing.find("busy-us") != std::string::npos) features.push_back("busy periods");
  if (run.timing.find("stale-attach") != std::string::npos) features.push_back("stale-attach");
  for (const auto& call : run.workload.app.host_exchange.calls) {
    features.push_back("call " + call.name.substr(0, call.name.find_first_of("0123456789")));
  }
  const auto tiles = run.workload.app.tiles.size();
  if (!run.workload.app.device_config_writes.empty()) features.push_back("configuration writes");
  if (run.workload.final_mark_zero) features.push_back("final mark 0");
  if (tiles > 256) features.push_back("tiles over 256");
  if (tiles == 2048) features.push_back("tiles 2048");
  return features;
}

// Runs `seed` again in a child process and returns the fingerprint it got.
std::optional<std::uint64_t> replay_in_child(std::uint64_t seed, const Arguments& arguments) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    close(fds[0]);
    const auto fingerprint = simulate(draw_run(seed, arguments.max_tiles)).fingerprint;
    const bool written = write(fds[1], &fingerprint, sizeof fingerprint) == sizeof fingerprint;
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  std::uint64_t fingerprint = 0;
  const bool read_all = read(fds[0], &fingerprint, sizeof fingerprint) == sizeof fingerprint;
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!read_all || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return fingerprint;
}

struct Summary {
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  int status = 0;
  bool interrupted = false;
  Coverage coverage;
};

// Simulates every `jobs`-th seed of the range from the `job`-th on, printing each
// failure as it is found.
Summary run_seeds(const Arguments& arguments, std::uint64_t job, const char* program) {
  Summary summary;
  for (std::uint64_t seed = arguments.first + job; seed < arguments.first + arguments.count;
       seed += arguments.jobs) {
    if (const char* signal = mox_driver::pending_termination_signal()) {
      std::printf("simulation interrupted by %s before seed %llu\n", signal,
                  static_cast<unsigned long long>(seed));
      summary.interrupted = true;
      break;
    }
    const Run run = draw_run(seed, arguments.max_tiles);
    const std::string device = "emu:" + device_options(run);
    const std::string kill =
        run.kill_at ? fmt::format("killed at node call {}", *run.kill_at) : "not killed";
    if (arguments.verbose) {
      std::printf("seed %llu: device %s\n  %s\n  workload %s\n",
                  static_cast<unsigned long long>(seed), device.c_str(), kill.c_str(),
                  run.workload.summary.c_str());
    }
    Outcome outcome = simulate(run);
    for (const auto& feature : drawn_features(run)) ++summary.coverage[feature];
    for (const auto& feature : outcome.covered) ++summary.coverage[feature];
    if (outcome.verdict == Verdict::Pass &&
        Random(seed, 15).chance(arguments.replay_percent, 100)) {
      // Determinism: the same seed in a fresh process takes the same course.
      ++summary.coverage["replayed in another process"];
      const auto again = replay_in_child(seed, arguments);
      if (!again || *again != outcome.fingerprint) {
        outcome.verdict = Verdict::Crash;
        outcome.detail = "a second run of the seed in another process took another course";
      }
    }
    if (outcome.verdict == Verdict::Pass) {
      ++summary.passed;
      continue;
    }
    ++summary.failed;
    if (summary.status == 0) summary.status = static_cast<int>(outcome.verdict);
    std::printf(
        "seed %llu FAILED: %s\n  device %s\n  %s\n  workload %s\n  legal outcome %s\n"
        "  reproduce with: %s\n",
        static_cast<unsigned long long>(seed), outcome.detail.c_str(), device.c_str(), kill.c_str(),
        run.workload.summary.c_str(), outcome.expected.c_str(),
        reproduce_command(program, seed, arguments).c_str());
    std::fflush(stdout);
  }
  return summary;
}

// The worker's summary as text lines, and back.
std::string encode(const Summary& summary) {
  std::string text = fmt::format("{} {} {} {}\n", summary.passed, summary.failed, summary.status,
                                 summary.interrupted ? 1 : 0);
  for (const auto& [name, count] : summary.coverage) text += fmt::format("{}\t{}\n", name, count);
  return text;
}

void merge(Summary& into, const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line)) {
    into.status = into.status == 0 ? static_cast<int>(Verdict::Crash) : into.status;
    ++into.failed;
    return;
  }
  unsigned long long passed = 0, failed = 0;
  int status = 0, interrupted = 0;
  std::sscanf(line.c_str(), "%llu %llu %d %d", &passed, &failed, &status, &interrupted);
  into.passed += passed;
  into.failed += failed;
  if (into.status == 0) into.status = status;
  into.interrupted = into.interrupted || interrupted != 0;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos)
      into.coverage[line.substr(0, tab)] += std::stoull(line.substr(tab + 1));
  }
}

// Runs the seeds in `jobs` worker processes, one per core asked for.
Summary run_jobs(const Arguments& arguments, const char* program) {
  if (arguments.jobs == 1) return run_seeds(arguments, 0, program);
  std::vector<std::pair<pid_t, int>> workers;
  std::fflush(stdout);
  for (std::uint64_t job = 0; job < arguments.jobs; ++job) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("cannot make a pipe");
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("cannot fork a worker");
    if (child == 0) {
      close(fds[0]);
      const auto text = encode(run_seeds(arguments, job, program));
      std::fflush(stdout);
      std::size_t done = 0;
      while (done < text.size()) {
        const auto n = write(fds[1], text.data() + done, text.size() - done);
        if (n <= 0) _exit(1);
        done += static_cast<std::size_t>(n);
      }
      _exit(0);
    }
    close(fds[1]);
    workers.emplace_back(child, fds[0]);
  }
  Summary summary;
  for (const auto& [child, fd] : workers) {
    std::string text;
    char buffer[4096];
    for (;;) {
      const auto n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    int status = 0;
    waitpid(child, &status, 0);
    merge(summary, text);
  }
  return summary;
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments arguments = parse_arguments(argc, argv);
  register_simulated_devices();
  // Termination requests stay pending until the next seed begins, and end the run
  // there: the simulated processes see only the signals their seeds draw.
  mox_driver::block_device_interrupt_signals();
  const auto started = std::chrono::steady_clock::now();
  Summary summary = run_jobs(arguments, argv[0]);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  const auto cpu = [](const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  const double cpu_seconds = cpu(self) + cpu(children);
  const auto seeds = summary.passed + summary.failed;
  std::printf("coverage:");
  for (const auto& [name, count] : summary.coverage) {
    std::printf(" %s=%llu;", name.c_str(), static_cast<unsigned long long>(count));
  }
  std::printf("\n");
  int status = summary.status;
  if (arguments.require_coverage && !summary.interrupted) {
    for (const auto& name : kRequired) {
      if (summary.coverage[name] == 0) {
        std::printf("coverage FAILED: no seed hit \"%s\"\n", name.c_str());
        if (status == 0) status = 5;
      }
    }
  }
  std::printf(
      "simulation: %llu seeds from %llu in %.1f s on %llu jobs (%.1f seeds/s, %.1f seeds per "
      "CPU second)\n",
      static_cast<unsigned long long>(seeds), static_cast<unsigned long long>(arguments.first),
      seconds, static_cast<unsigned long long>(arguments.jobs),
      static_cast<double>(seeds) / std::max(seconds, 1e-9),
      static_cast<double>(seeds) / std::max(cpu_seconds, 1e-9));
  std::printf("%llu passed, %llu failed\n", static_cast<unsigned long long>(summary.passed),
              static_cast<unsigned long long>(summary.failed));
  // An interrupted simulation did not run what it was asked to: never a pass.
  if (summary.interrupted && status == 0) status = 4;
  return status;
}
