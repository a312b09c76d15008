// The random applications of the device simulation: what one seed loads and runs.
//
// A workload is a valid application package (tile images of many sizes shared
// between tiles, as compilers replicate kernels; host pages; plain, streaming and
// idle host calls with the emulated program embedded) and the calls to invoke with
// their inputs. Every value comes from the workload's own random stream, so a seed
// always draws the same workload.
#pragma once

#include <cstdint>
#include <mox_emulator/program.hpp>
#include <mox_emulator/random.hpp>
#include <mox_package/application.hpp>
#include <string>
#include <vector>

namespace mox_simulation {

struct Invocation {
  std::string call;
  std::vector<std::uint8_t> input;
};

// What a process does beyond one load, one session and its calls.
enum class Repeat {
  None,
  Load,  // a second load of the application, then a second session
};

struct Workload {
  mox_package::Application app;
  mox_emulator::Program program;  // what the emulated device computes for its calls
  std::vector<Invocation> invocations;
  // The call that records the profiled tiles' cycle counters into its output, or empty.
  std::string profiled_call;
  bool final_mark_zero = false;        // load with final mark 0: the device gets tiles / 64
  bool deferred_streaming = false;     // streaming calls invoked deferred, with a poll callback
  bool invalid_package_first = false;  // a broken copy of the package is offered first
  Repeat repeat = Repeat::None;
  std::string summary;  // one line: tiles, image sizes, pages, calls
};

// A copy of the workload's package that validation or the loader refuses before the
// device is touched; `random` picks the defect.
mox_package::Application invalid_copy(const Workload& workload, mox_emulator::Random& random);

// At most `max_tiles` tiles (a multiple of 64).
Workload draw_workload(mox_emulator::Random& random, std::uint32_t max_tiles = 2048);

// What the emulated device returns for an invocation: the program's output string
// as the host collects it, where bytes no output slice covers are 0.
std::vector<std::uint8_t> expected_output(const Workload& workload, const Invocation& invocation);

}  // namespace mox_simulation
