// Moving a host call's bytes between the caller's buffers and the page arena:
// scattering inputs, poisoning and gathering outputs, and the batch arithmetic of
// streaming calls. Every operation works slice by slice, straight between the
// caller's buffer and the arena, and throws DriverError Invalid.
#pragma once

#include <cstdint>
#include <map>
#include <mox_package/application.hpp>
#include <span>
#include <utility>
#include <vector>

namespace mox_driver {

// A host page's place in the arena.
struct HostPageRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

using HostPageMap = std::map<std::uint32_t, HostPageRange>;

// An output being assembled batch by batch.
struct StreamedOutput {
  std::vector<std::uint8_t> buffer;
  std::uint64_t captured = 0;  // output slices already in `buffer`, in order
};

inline constexpr std::uint8_t OUTPUT_POISON = 0xa5;

// max(file_offset + size) over the slices; 0 without slices.
std::uint64_t host_input_length(const mox_package::HostCall& call);
std::uint64_t host_output_length(const mox_package::HostCall& call);

// Invalid "{name} expects {length} bytes" unless `input` has the call's input length.
void check_input_length(const mox_package::HostCall& call, std::span<const std::uint8_t> input);

// The bytes of a call's output string that no output slice covers are zeros the host
// makes up itself. They may number at most as many as the covered bytes, or
// OUTPUT_GAP_ALLOWANCE when that is more, so an output costs memory in proportion to
// what the device moves. Throws Invalid "host call {name} output of {length} bytes has
// {gap} bytes that no output slice covers; at most {allowed} are allowed"; prepare and
// the streaming path check it before anything is staged or allocated.
inline constexpr std::uint64_t OUTPUT_GAP_ALLOWANCE = std::uint64_t{1} << 20;
void check_output_gaps(const mox_package::HostCall& call);

void copy_input(std::span<std::uint8_t> storage, const HostPageMap& pages,
                const mox_package::HostCall& call, std::span<const std::uint8_t> input);
void copy_input_slice(std::span<std::uint8_t> storage, const HostPageMap& pages,
                      const mox_package::HostSlice& slice, std::span<const std::uint8_t> input);
void poison_output(std::span<std::uint8_t> storage, const HostPageMap& pages,
                   const mox_package::HostCall& call);
std::vector<std::uint8_t> copy_output(std::span<const std::uint8_t> storage,
                                      const HostPageMap& pages, const mox_package::HostCall& call);
void capture_output_slice(std::span<const std::uint8_t> storage, const HostPageMap& pages,
                          const mox_package::HostSlice& slice, StreamedOutput& output);

// Batch k is [ends[k-1], ends[k]), batch 0 starts at 0.
std::vector<std::pair<std::uint64_t, std::uint64_t>> host_batch_ranges(
    std::span<const std::uint32_t> ends);

// True when two of the call's slices (inputs, then outputs) overlap on one page.
bool host_call_reuses_storage(const mox_package::HostCall& call);

}  // namespace mox_driver
