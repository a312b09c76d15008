// The device's side of host calls: each acknowledgement on the host
// synchronization register hands one phase of the current call to the device,
// which runs the emulated program's step for that phase before answering.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mox_base/little_endian.hpp>
#include <mox_emulator/emulated_device.hpp>

namespace mox_emulator {
namespace {

// A half-open run of slice indices, `begin` included and `end` excluded.
struct Range {
  std::size_t begin;
  std::size_t end;
};

// `ends` holds running slice counts, so batch k starts where batch k-1 stopped: with ends {2, 5},
// batch 0 is slices 0 to 1 and batch 1 is slices 2 to 4. `k` is not checked here; callers test it
// against the size of `ends` first.
Range batch(const std::vector<std::uint32_t>& ends, std::size_t k) {
  return {k == 0 ? 0 : ends[k - 1], ends[k]};
}

}  // namespace

// Collects views of the host memory that the next `run_phase` would read, without changing any
// state. The choice of slices mirrors the one in `run_phase`, so the two must change together. A
// slice that does not fit its page is left out silently here; `copy_slices` is what reports it.
EmulatedDevice::Region EmulatedDevice::phase_region() {
  if (!program_) return {};
  Region region;
  const auto add = [&](const ProgramSlice& slice) {
    const auto page = window(slice.page);
    // The offset is compared first, so the subtraction after it cannot wrap below zero.
    if (slice.page_offset <= page.size() && page.size() - slice.page_offset >= slice.size) {
      region.push_back(page.subspan(slice.page_offset, slice.size));
    }
  };
  const ProgramCall* call = nullptr;
  std::uint32_t phase = 0;
  if (active_) {
    call = active_->call;
    phase = active_->phase;
  } else {
    // A call starts: the device reads its command word first.
    const auto page = window(program_->command_page);
    const auto offset = program_->command_offset;
    if (offset > page.size() || page.size() - offset < 4) return {};
    region.push_back(page.subspan(offset, 4));
    call = program_->find(mox_base::load_le32(page.data() + offset));
    if (call == nullptr) return region;
  }
  // The input slices this phase reads.
  if (call->mode == CallMode::Whole) {
    if (phase == 0) std::for_each(call->inputs.begin(), call->inputs.end(), add);
  } else if (phase % 2 == 0 && phase / 2 < call->input_batch_ends.size()) {
    // Phase 4, for example, reads input batch 2.
    const auto [begin, end] = batch(call->input_batch_ends, phase / 2);
    std::for_each(call->inputs.begin() + begin, call->inputs.begin() + end, add);
  }
  return region;
}

// Moves each slice between its host page and its place in the call's string, in the direction
// `to_host` gives. It stops at the first slice that does not fit, and slices before that one stay
// copied. `active_` must be set, since the fault message reads its phase.
bool EmulatedDevice::copy_slices(const ProgramCall& call, std::span<const ProgramSlice> slices,
                                 bool to_host, std::vector<std::uint8_t>& string) {
  for (const auto& slice : slices) {
    const auto page = window(slice.page);
    if (slice.page_offset > page.size() || page.size() - slice.page_offset < slice.size ||
        slice.file_offset > string.size() || string.size() - slice.file_offset < slice.size) {
      fault(fmt::format("call {:#x} phase {}: slice of {} bytes at {:#x} is outside host page {}",
                        call.command, active_->phase, slice.size, slice.page_offset, slice.page));
      return false;
    }
    auto* host = page.data() + slice.page_offset;
    auto* own = string.data() + slice.file_offset;
    if (to_host) {
      std::memcpy(host, own, slice.size);
    } else {
      std::memcpy(own, host, slice.size);
    }
  }
  return true;
}

// Returns false only when a slice could not be copied; the phase is then not advanced. Calls with
// nothing to compute return true.
bool EmulatedDevice::run_phase() {
  if (!program_) return true;  // no program: the device only answers
  if (!active_) {
    const auto page = window(program_->command_page);
    const auto offset = program_->command_offset;
    if (offset > page.size() || page.size() - offset < 4) return true;
    const std::uint32_t command = mox_base::load_le32(page.data() + offset);
    const auto* call = program_->find(command);
    if (call == nullptr) return true;  // a call the program does not compute
    // The input string gets its full length now, so the copies of later phases have room, and
    // bytes that no slice covers stay zero. `call` points into `program_`, which must therefore
    // stay unchanged until the call ends.
    active_ = ActiveCall{call, 0, std::vector<std::uint8_t>(input_length(*call)), {}, false};
  }
  auto& active = *active_;
  const auto& call = *active.call;
  const auto phase = active.phase;
  // Output batches of one call go out in several phases, so the output is computed at the first
  // one and kept for the rest.
  const auto compute = [&] {
    if (!active.computed) active.output = call_output(call, active.input);
    active.computed = true;
  };
  const auto slices = [](const std::vector<ProgramSlice>& all, Range r) {
    return std::span<const ProgramSlice>(all).subspan(r.begin, r.end - r.begin);
  };

  bool ok = true;
  if (call.mode == CallMode::Whole) {
    // With a single phase, both this step and the next run in phase 0: read, compute, write.
    if (phase == 0) ok = copy_slices(call, call.inputs, false, active.input);
    if (ok && phase + 1 == call.phases) {
      compute();
      ok = copy_slices(call, call.outputs, true, active.output);
    }
  } else {
    // Even phases read input batches; odd phases write output batches once as many odd phases as
    // there are input batches have passed. With two batches each way, phases 0 and 2 read, phases
    // 5 and 7 write, and phases 1, 3, 4 and 6 copy nothing.
    const auto n_in = call.input_batch_ends.size();
    const auto n_out = call.output_batch_ends.size();
    if (phase % 2 == 0 && phase / 2 < n_in) {
      ok = copy_slices(call, slices(call.inputs, batch(call.input_batch_ends, phase / 2)), false,
                       active.input);
    } else if (phase % 2 == 1 && (phase - 1) / 2 >= n_in && (phase - 1) / 2 - n_in < n_out) {
      compute();
      const auto j = (phase - 1) / 2 - n_in;
      ok = copy_slices(call, slices(call.outputs, batch(call.output_batch_ends, j)), true,
                       active.output);
    }
  }
  if (!ok) return false;
  if (++active.phase == call.phases) {
    // This destroys what `active` refers to, so nothing after it may use that reference. The next
    // phase then starts a call by reading the command word again.
    active_.reset();
    ++calls_completed_;
  }
  return true;
}

}  // namespace mox_emulator
