// device_call_bench: one host call moving its input and output through the session
// arena on the emulated device, against the floor, in one process and interleaved,
// best of N runs each:
//   floor   one memcpy of the input into a populated buffer of the arena's size and
//           one memcpy out of it into a fresh output buffer;
//   invoke  HostSession::invoke of the package's call "run"; the time spent inside
//           the device node (the emulated device reading the input and computing
//           and writing the output) is measured at the seam and reported apart, so
//           "host" is the driver's own.
// The first invocation is checked against the output the device's program defines
// (when the package carries one). Then each step invoke runs, timed alone.
//
// usage: device_call_bench PACKAGE [RUNS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mox_base/file.hpp>
#include <mox_driver/device.hpp>
#include <mox_driver/host_session.hpp>
#include <mox_driver/host_transfer.hpp>
#include <mox_driver/loader.hpp>
#include <mox_emulator/bootloader_elf.hpp>
#include <mox_emulator/emulated_device.hpp>
#include <mox_package/application.hpp>
#include <random>
#include <vector>

#include "emulated_device_internal.hpp"
#include "host_session_internal.hpp"
#include "timed_node.hpp"

namespace {

using mox_emulator::EmulatedDeviceInternal;

using namespace mox_driver;
using Clock = std::chrono::steady_clock;

constexpr const char* kCall = "run";

void keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

std::vector<std::uint8_t> make_input(std::uint64_t length) {
  std::vector<std::uint8_t> input(length);
  std::mt19937_64 random(3);
  for (std::uint64_t i = 0; i + 8 <= length; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(input.data() + i, &word, 8);
  }
  return input;
}

// Floor: the arena-sized buffer is made once, outside the timing.
double floor_run(HostBuffer& arena, std::uint64_t in_offset, std::uint64_t out_offset,
                 const std::vector<std::uint8_t>& input, std::uint64_t output_length) {
  const auto start = Clock::now();
  std::memcpy(arena.data() + in_offset, input.data(), input.size());
  keep(arena.data());
  std::unique_ptr<std::uint8_t[]> output(new std::uint8_t[output_length]);
  std::memcpy(output.get(), arena.data() + out_offset, output_length);
  keep(output.get());
  const double seconds = mox_bench::seconds_since(start);
  return seconds;
}

void breakdown(const HostPageMap& pages, const mox_package::HostCall& call,
               const std::vector<std::uint8_t>& input, std::uint64_t arena_size) {
  auto arena = HostBuffer::create(arena_size);
  auto start = Clock::now();
  copy_input(arena.bytes_mut(), pages, call, input);
  const double in = mox_bench::seconds_since(start);
  start = Clock::now();
  poison_output(arena.bytes_mut(), pages, call);
  const double poison = mox_bench::seconds_since(start);
  start = Clock::now();
  const auto output = copy_output(arena.bytes(), pages, call);
  keep(output.data());
  const double out = mox_bench::seconds_since(start);
  start = Clock::now();
  {
    std::vector<std::uint8_t> zeroed(output.size(), 0);
    keep(zeroed.data());
  }
  const double zero = mox_bench::seconds_since(start);
  std::printf("breakdown (each step alone, one call):\n");
  std::printf("  copy_input                          %8.1f ms\n", in * 1e3);
  std::printf("  poison_output                       %8.1f ms\n", poison * 1e3);
  std::printf("  copy_output (zeroed vector + copy)  %8.1f ms\n", out * 1e3);
  std::printf("    a zeroed vector of that size alone%8.1f ms\n", zero * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: device_call_bench PACKAGE [RUNS]\n", stderr);
    return 2;
  }
  const int runs = argc == 3 ? std::atoi(argv[2]) : 5;
  const auto app = mox_package::Application::read(mox_base::File::open_read(argv[1]));

  std::chrono::nanoseconds device_time{0};
  auto model = std::make_shared<mox_emulator::EmulatedDevice>(mox_emulator::Options::parse(""));
  auto device =
      Device::open("emu:", std::make_unique<mox_bench::TimedNode>(model->node(), device_time));
  device.initialize();
  Loader(device, mox_emulator::sample_bootloader_elf(2048))
      .load(app, app.host_exchange.startup_mark);
  HostSession session(device, app.host_exchange);
  session.start();

  const auto& call = app.host_exchange.calls.at(0);
  const auto input = make_input(host_input_length(call));
  const std::uint64_t output_length = host_output_length(call);
  const auto output = session.invoke(kCall, input);  // warm-up and check
  const bool computed = EmulatedDeviceInternal::program(*model).has_value();
  if (computed) {
    const auto* program_call = EmulatedDeviceInternal::program(*model)->find(call.command);
    if (program_call == nullptr || output != mox_emulator::call_output(*program_call, input)) {
      std::fprintf(stderr, "device_call_bench: the output differs from the program's\n");
      return 1;
    }
  }

  const std::uint64_t arena_size = HostSessionInternal::storage(session).size();
  auto arena = HostBuffer::create(arena_size);
  const std::uint64_t in_offset =
      HostSessionInternal::pages(session).at(call.inputs.at(0).page).offset;
  const std::uint64_t out_offset =
      HostSessionInternal::pages(session).at(call.outputs.at(0).page).offset;
  mox_bench::Best floor, total, host, inside;
  for (int run = 0; run < runs; ++run) {
    floor.add(floor_run(arena, in_offset, out_offset, input, output_length));
    device_time = {};
    const auto start = Clock::now();
    const auto result = session.invoke(kCall, input);
    const double seconds = mox_bench::seconds_since(start);
    keep(result.data());
    const double in_device = std::chrono::duration<double>(device_time).count();
    total.add(seconds);
    host.add(seconds - in_device);
    inside.add(in_device);
  }
  std::printf(
      "input=%llu output=%llu bytes (%zu and %zu slices) arena=%llu bytes; device %s; "
      "runs=%d (best of each)\n",
      static_cast<unsigned long long>(input.size()), static_cast<unsigned long long>(output_length),
      call.inputs.size(), call.outputs.size(), static_cast<unsigned long long>(arena_size),
      computed ? "reads the input and writes the computed output (checked)"
               : "writes nothing (no program)",
      runs);
  std::printf("floor (memcpy in, memcpy out)       %8.1f ms\n", floor.seconds * 1e3);
  std::printf("invoke, host side                   %8.1f ms  ratio %.2f (target <= 1.5)\n",
              host.seconds * 1e3, host.seconds / floor.seconds);
  std::printf("invoke, inside the emulated device  %8.1f ms\n", inside.seconds * 1e3);
  std::printf("invoke, total                       %8.1f ms  ratio %.2f\n", total.seconds * 1e3,
              total.seconds / floor.seconds);
  breakdown(HostSessionInternal::pages(session), call, input, arena_size);
  return 0;
}
