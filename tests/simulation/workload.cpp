/*
 * Draws a random but reproducible simulated workload and computes the output a host should read
 * back. One Random feeds draw_workload, which builds tiles with images, then host pages, then
 * calls whose slices come from a shared PageSpace, and last the emulator program, the invocations
 * and the run flags. Every draw advances that same generator, so adding, dropping or reordering
 * one changes everything drawn after it for a given seed. invalid_copy spoils a copy of the
 * package in one of four ways, and expected_output runs the emulator's model of a call on the
 * bytes its slices carry.
 */
#include "workload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mox_base/shared_bytes.hpp>
#include <mox_driver/loader.hpp>
#include <mox_emulator/program.hpp>
#include <numeric>
#include <optional>

#include "device_fixture.hpp"
#include "package_builder.hpp"

namespace mox_simulation {
namespace {

using mox_emulator::Random;
using mox_package::HostCall;
using mox_package::HostSlice;

constexpr std::uint32_t kImageBase = mox_driver::SECONDARY_LOADER_ADDRESS;
// The largest image the secondary loader takes, less room for the program block
// that moves the lowest tile's segments up.
constexpr std::uint64_t kLargestImage =
    mox_driver::MAX_TILE_FRAMES * mox_driver::FRAME_PAYLOAD_BYTES - 0x4000;

// Takes one 64-bit word per eight bytes, low byte first, and drops the unused rest of the last
// word. A size of 10 consumes two words and uses two bytes of the second.
std::vector<std::uint8_t> random_bytes(Random& random, std::uint64_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::uint64_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random.next();
    for (std::uint64_t b = 0; b < 8 && i + b < size; ++b)
      bytes[i + b] = std::uint8_t(word >> 8 * b);
  }
  return bytes;
}

template <typename T>
void shuffle(std::vector<T>& items, Random& random) {
  // Swaps from the back, each time with an index no higher than the current one. Empty and
  // single-item vectors consume no draws.
  for (std::size_t i = items.size(); i > 1; --i)
    std::swap(items[i - 1], items[random.between(0, i - 1)]);
}

// Weights the classes towards small images: three in ten up to 64 bytes, three in ten up to 16
// KiB, the rest larger.
std::uint64_t image_size(Random& random, bool many_tiles) {
  const auto size_class = random.between(0, 9);
  if (size_class <= 2) return random.between(1, 64);
  if (size_class <= 5) return random.between(65, 16 * 1024);
  // With many tiles this takes classes 6 to 9 and stops at 32 KiB, so images up to kLargestImage
  // come only from classes 8 and 9 with few tiles.
  if (size_class <= 7 || many_tiles)
    return random.between(16 * 1024, many_tiles ? 32 * 1024 : 128 * 1024);
  return random.between(128 * 1024, kLargestImage);
}

// Free room of each host page, handed out front to back in 16-byte steps.
class PageSpace {
 public:
  explicit PageSpace(const std::vector<mox_package::HostPage>& pages) {
    for (const auto& page : pages) free_.push_back({page.index, 0, page.size});
  }
  // `size` bytes on some page with room, or nothing.
  std::optional<std::pair<std::uint32_t, std::uint64_t>> take(Random& random, std::uint64_t size) {
    // First fit over a freshly shuffled page order, so slices spread over the pages instead of
    // filling the first one. A failed take leaves the free room as it was but has still consumed
    // the shuffle's draws.
    std::vector<std::size_t> order(free_.size());
    std::iota(order.begin(), order.end(), 0);
    shuffle(order, random);
    for (const auto i : order) {
      auto& page = free_[i];
      // The subtraction is unsigned and relies on used never exceeding size, which the clamp below
      // guarantees.
      if (page.size - page.used >= size) {
        const auto offset = page.used;
        // Rounds the next free offset up to 16: from 0, a take of 20 bytes moves it to 32. The
        // clamp matters only for a page whose size is not a multiple of 16.
        page.used = std::min(page.size, (page.used + size + 15) / 16 * 16);
        return std::pair{page.index, offset};
      }
    }
    return std::nullopt;
  }

 private:
  struct Free {
    std::uint32_t index;
    std::uint64_t used;
    std::uint64_t size;
  };
  // The used offset only grows; nothing is given back, so all calls of a workload compete for the
  // same room.
  std::vector<Free> free_;
};

// Slices of the given sizes wherever there is room; the string is laid out
// contiguously in a shuffled order of the slices.
std::vector<HostSlice> scattered_slices(Random& random, PageSpace& space,
                                        const std::vector<std::uint64_t>& sizes,
                                        std::uint64_t gap_limit) {
  // A size that fits on no page is dropped without notice, so the result can be shorter than the
  // request or empty, and callers must check before recording a batch end.
  std::vector<HostSlice> slices;
  for (const auto size : sizes) {
    if (const auto place = space.take(random, size))
      slices.push_back({place->first, place->second, 0, size});
  }
  std::vector<std::size_t> order(slices.size());
  std::iota(order.begin(), order.end(), 0);
  shuffle(order, random);
  std::uint64_t file_offset = 0;
  for (const auto i : order) {
    // The gap goes in front of each slice and belongs to no slice. Sizes 8 and 20 with gaps 3 and
    // 0 land at file offsets 3 and 11; a gap_limit of 0 packs them tightly.
    file_offset += random.between(0, gap_limit);
    slices[i].file_offset = file_offset;
    file_offset += slices[i].size;
  }
  return slices;
}

// Slices that tile `region` bytes at `offset` of one page, each batch starting over
// at the region's start: batches share the page memory.
std::vector<HostSlice> shared_batches(Random& random, std::uint32_t page, std::uint64_t offset,
                                      std::uint64_t region, std::uint64_t batches,
                                      std::uint64_t& file_offset,
                                      std::vector<std::uint32_t>& ends) {
  // Each batch covers the whole region, in one slice or two, while file_offset runs on through all
  // batches. With region 64, a batch split at 24 gives slices of 24 and 40 bytes, and an unsplit
  // second one brings file_offset to 128 and ends to {2, 3}.
  std::vector<HostSlice> slices;
  for (std::uint64_t b = 0; b < batches; ++b) {
    const std::uint64_t first = random.between(1, region);
    // A first part equal to the region must not split, as the second slice would be empty. In that
    // case the chance is not drawn either.
    const bool split = first < region && random.chance(1, 2);
    slices.push_back({page, offset, file_offset, split ? first : region});
    file_offset += slices.back().size;
    if (split) {
      slices.push_back({page, offset + first, file_offset, region - first});
      file_offset += region - first;
    }
    // Stores the running slice count, which is the index one past this batch's last slice.
    ends.push_back(static_cast<std::uint32_t>(slices.size()));
  }
  return slices;
}

// All inputs form one batch and all outputs another. If the pages are full, the call is still
// returned, with no slices and no batch ends on that side.
HostCall plain_call(Random& random, PageSpace& space) {
  HostCall call;
  call.phases = static_cast<std::uint32_t>(random.between(1, 4));
  std::vector<std::uint64_t> sizes(random.between(0, 3));
  for (auto& size : sizes) size = random.between(1, 0x400);
  call.inputs = scattered_slices(random, space, sizes, 0);
  sizes.assign(random.between(1, 3), 0);
  for (auto& size : sizes) size = random.between(1, 0x400);
  // Up to 32 uncovered bytes may precede each output slice; expected_output leaves them zero.
  call.outputs = scattered_slices(random, space, sizes, 32);
  if (!call.inputs.empty()) call.input_batch_ends = {std::uint32_t(call.inputs.size())};
  if (!call.outputs.empty()) call.output_batch_ends = {std::uint32_t(call.outputs.size())};
  return call;
}

std::optional<HostCall> streaming_call(Random& random, PageSpace& space) {
  // Between 64 and 1024 bytes, a multiple of 16. Input and output batches all use this one piece
  // of page memory.
  const std::uint64_t region = random.between(4, 0x40) * 16;
  const auto place = space.take(random, region);
  if (!place) return std::nullopt;
  HostCall call;
  const auto n_in = random.between(1, 3);
  const auto n_out = random.between(1, 2);
  std::uint64_t file_offset = 0;
  call.inputs = shared_batches(random, place->first, place->second, region, n_in, file_offset,
                               call.input_batch_ends);
  // The output is a string of its own, so its offsets start again at zero.
  file_offset = 0;
  call.outputs = shared_batches(random, place->first, place->second, region, n_out, file_offset,
                                call.output_batch_ends);
  // The last output batch is written in the last phase or before it.
  const std::uint64_t base = 2 * (n_in + n_out);
  // Two phases for each batch plus up to two spare: three input and two output batches give 10 to
  // 12 phases.
  call.phases = static_cast<std::uint32_t>(base + random.between(0, 2));
  return call;
}

// A plain call whose output carries the cycle counters of `profiled` tiles: the
// "profile.cycles" output binding (the device output's first), one plan per tile.
std::optional<HostCall> profiled_call(Random& random, PageSpace& space,
                                      mox_package::Application& app,
                                      const std::vector<std::uint32_t>& profiled) {
  const auto steps = static_cast<std::uint32_t>(random.between(1, 5));
  // One 32-bit word per step plus one more for each tile, so 5 steps take 24 bytes.
  const std::uint64_t bytes = 4 * (std::uint64_t{steps} + 1);
  const auto place = space.take(random, bytes * profiled.size());
  // Leaves before app is touched, so a call that finds no room adds neither a binding nor profile
  // tiles.
  if (!place) return std::nullopt;
  mox_package::Binding cycles{"profile.cycles", "u32", {}, {}};
  for (std::size_t i = 0; i < profiled.size(); ++i) {
    // Every profiled tile uses the same tile address; tile i's words go to i * bytes in the
    // output, matching the single host slice set up below.
    cycles.slices.push_back({profiled[i], mox_package::kTileMemoryEnd - 0x1000, i * bytes, bytes});
    std::vector<mox_package::ProfileStep> plan(steps);
    for (std::uint32_t k = 0; k < steps; ++k) {
      plan[k].local_index = k;
      plan[k].phase = k;
      plan[k].operation = fmt::format("step{}", k);
      plan[k].kind = static_cast<mox_package::ProfileStepKind>(random.between(0, 3));
    }
    app.profile_tiles.push_back({profiled[i], mox_package::StepList(plan)});
  }
  app.outputs.push_back(std::move(cycles));
  HostCall call;
  call.phases = static_cast<std::uint32_t>(random.between(1, 3));
  std::vector<std::uint64_t> sizes(random.between(0, 2));
  for (auto& size : sizes) size = random.between(1, 0x100);
  call.inputs = scattered_slices(random, space, sizes, 0);
  if (!call.inputs.empty()) call.input_batch_ends = {std::uint32_t(call.inputs.size())};
  call.outputs = {{place->first, place->second, 0, bytes * profiled.size()}};
  call.output_batch_ends = {1};
  return call;
}

}  // namespace

// Needs max_tiles of at least 64. A smaller value rounds down to no tiles, while the profiled call
// picks up to eight of them and invalid_copy changes the first two.
Workload draw_workload(Random& random, std::uint32_t max_tiles) {
  Workload workload;
  auto& app = workload.app;
  app.compiler_version = "simulation 1.0";
  const bool many = !random.chance(7, 8);
  // A tenth of the seeds with many tiles fill the whole device.
  const bool full = many && random.chance(1, 10);
  // Always a multiple of 64: 64 to 256 tiles normally, 320 to 2048 with many, and never above
  // max_tiles rounded down to 64.
  const std::uint32_t tiles =
      std::min(max_tiles / 64 * 64, 64 * static_cast<std::uint32_t>(full   ? 32
                                                                    : many ? random.between(5, 32)
                                                                           : random.between(1, 4)));
  // A few images shared by many tiles, as replicated kernels are.
  std::vector<mox_base::SharedBytes> pool(random.between(1, 6));
  std::string sizes;
  for (auto& image : pool) {
    image = mox_base::SharedBytes::copy_of(random_bytes(random, image_size(random, many)));
    sizes += fmt::format("{}{}", sizes.empty() ? "" : "/", image.size());
  }
  // Each physical number below the tile count occurs exactly once, and the shuffle makes the
  // package list them out of order.
  std::vector<std::uint32_t> physical(tiles);
  std::iota(physical.begin(), physical.end(), 0);
  shuffle(physical, random);
  for (const auto p : physical) {
    const auto& image = pool[random.between(0, pool.size() - 1)];
    std::vector<mox_package::Segment> segments{
        {kImageBase, static_cast<std::uint32_t>(image.size()), image, 0}};
    if (random.chance(1, 4)) {
      // A second, shorter segment behind a gap that the image fills with zeros.
      const auto& extra = pool[random.between(0, pool.size() - 1)];
      const std::uint64_t size = std::min<std::uint64_t>(extra.size(), random.between(1, 1024));
      // Rounds the image's end up to 16 bytes and adds a gap of 0 to 2048 bytes, so the second
      // segment cannot overlap the first.
      const std::uint64_t at =
          (kImageBase + image.size() + 15) / 16 * 16 + random.between(0, 0x80) * 16;
      // The 64 is the largest tail the memory size below can add to the payload, so the segment
      // fits whatever is drawn there. If it does not fit, the tile keeps one segment.
      if (at - kImageBase + size + 64 <= kLargestImage) {
        segments.push_back({static_cast<std::uint32_t>(at),
                            static_cast<std::uint32_t>(size + random.between(0, 64)),
                            extra.subview(0, size), 0});
      }
    }
    app.tiles.push_back(mox_test::tile(p, std::move(segments)));
  }

  auto& x = app.host_exchange;
  x.startup_mark = static_cast<std::uint32_t>(random.between(1, 0xffff));
  // Picks two to five distinct pages out of indices 0 to 11. invalid_copy relies on index 12 never
  // being used.
  std::vector<std::uint32_t> indices(12);
  std::iota(indices.begin(), indices.end(), 0);
  shuffle(indices, random);
  indices.resize(random.between(2, 5));
  for (const auto index : indices) x.pages.push_back({index, random.between(0x10, 0x400) * 16});
  x.attach_order = indices;
  shuffle(x.attach_order, random);
  // One run in eight attaches some page a second time, which is part of a valid package, unlike
  // the unknown page in invalid_copy.
  if (random.chance(1, 8)) x.attach_order.push_back(indices[random.between(0, indices.size() - 1)]);
  PageSpace space(x.pages);
  // Taken before any call claims room, which is why the result is dereferenced without a check.
  const auto command = space.take(random, 8);  // every page holds at least 256 bytes
  x.command_page = command->first;
  // The command word is the first or second half of the 8 reserved bytes.
  x.command_offset = command->second + 4 * random.between(0, 1);

  const auto calls = random.between(1, 4);
  for (std::uint64_t i = 0; i < calls; ++i) {
    // Of twelve values, 0 to 4 give a plain call, 5 to 8 a streaming one and 9 an idle one. 10 and
    // 11 give a profiled call once; after that they fall through to idle.
    const auto kind = random.between(0, 11);
    HostCall call;
    if (kind >= 10 && workload.profiled_call.empty()) {
      std::vector<std::uint32_t> profiled(physical.begin(),
                                          physical.begin() + random.between(1, 8));
      auto profile = profiled_call(random, space, app, profiled);
      // A call without room is skipped, so there can be fewer calls than drawn, or none.
      if (!profile) continue;
      call = std::move(*profile);
      call.name = fmt::format("profile{}", i);
      workload.profiled_call = call.name;
    } else if (kind <= 4) {
      call = plain_call(random, space);
      call.name = fmt::format("plain{}", i);
    } else if (kind <= 8) {
      auto streaming = streaming_call(random, space);
      if (!streaming) continue;
      call = std::move(*streaming);
      call.name = fmt::format("stream{}", i);
    } else {
      call.phases = static_cast<std::uint32_t>(random.between(1, 3));
      call.name = fmt::format("idle{}", i);
    }
    // Derived from the loop index, so commands and names stay unique but may have holes: if the
    // second of three calls is skipped, 0x100 and 0x102 remain.
    call.command = static_cast<std::uint32_t>(0x100 + i);
    x.calls.push_back(std::move(call));
  }
  mox_test::embed_program(app, workload.profiled_call);

  workload.program = mox_emulator::program_for(app, workload.profiled_call);
  for (const auto& call : x.calls) {
    // The program is searched by command, and the lookup must succeed for every call. Its input
    // length sets how many random bytes each invocation carries.
    const auto length = mox_emulator::input_length(*workload.program.find(call.command));
    for (std::uint64_t n = random.between(1, 2); n > 0; --n) {
      workload.invocations.push_back({call.name, random_bytes(random, length)});
    }
  }
  shuffle(workload.invocations, random);
  // Configuration words the runtime writes after loading, away from every register the
  // device gives a meaning.
  for (std::uint64_t n = random.between(0, 3) * random.between(0, 1); n > 0; --n) {
    // Different n give different addresses: n = 3, 2, 1 write 0x1048c, 0x10308 and 0x10184, in
    // that order.
    app.device_config_writes.push_back({static_cast<std::uint32_t>(0x10000 + 4 * (n * 97 % 4096)),
                                        static_cast<std::uint32_t>(random.next())});
  }
  workload.final_mark_zero = random.chance(1, 8);
  workload.deferred_streaming = random.chance(1, 3);
  workload.invalid_package_first = random.chance(1, 10);
  workload.repeat = random.chance(1, 6) ? Repeat::Load : Repeat::None;
  std::string names;
  for (const auto& call : x.calls)
    names += fmt::format("{}{}", names.empty() ? "" : ",", call.name);
  workload.summary =
      fmt::format("tiles={} images={} pages={} calls={} invocations={} config-writes={}{}{}{}{}",
                  tiles, sizes, x.pages.size(), names, workload.invocations.size(),
                  app.device_config_writes.size(), workload.final_mark_zero ? " final-mark=0" : "",
                  workload.deferred_streaming ? " deferred-streaming" : "",
                  workload.invalid_package_first ? " broken-package-first" : "",
                  workload.repeat == Repeat::Load ? " second-load" : "");
  return workload;
}

// Works on a copy, so the workload stays valid for use after the broken package.
mox_package::Application invalid_copy(const Workload& workload, Random& random) {
  auto app = workload.app;
  switch (random.between(0, 3)) {
    case 0:  // two tiles claim one physical tile
      app.tiles[1].physical_tile = app.tiles[0].physical_tile;
      break;
    case 1:  // a segment that ends beyond tile memory
      app.tiles[random.between(0, app.tiles.size() - 1)].segments.back().memory_size =
          mox_package::kTileMemorySize;
      break;
    case 2:  // an attach of a page the package does not have
      app.host_exchange.attach_order.push_back(12);
      break;
    default:  // a tile count that is no whole number of loader batches
      // draw_workload makes the count a multiple of 64, so removing one tile, say 128 to 127,
      // always breaks it.
      app.tiles.pop_back();
      break;
  }
  return app;
}

// The invocation must name a call of this workload, since neither lookup result is checked.
std::vector<std::uint8_t> expected_output(const Workload& workload, const Invocation& invocation) {
  const auto& calls = workload.app.host_exchange.calls;
  const auto call = std::find_if(calls.begin(), calls.end(),
                                 [&](const HostCall& c) { return c.name == invocation.call; });
  const auto& device_call = *workload.program.find(call->command);
  // The device sees only the bytes its input slices carry.
  std::vector<std::uint8_t> input(mox_emulator::input_length(device_call), 0);
  for (const auto& slice : call->inputs) {
    std::copy_n(invocation.input.begin() + slice.file_offset, slice.size,
                input.begin() + slice.file_offset);
  }
  const auto computed = mox_emulator::call_output(device_call, input);
  // Only bytes covered by an output slice are copied from the computed result. With a first slice
  // at file offset 3, bytes 0 to 2 are expected to be zero.
  std::vector<std::uint8_t> output(computed.size(), 0);
  for (const auto& slice : call->outputs) {
    std::copy_n(computed.begin() + slice.file_offset, slice.size,
                output.begin() + slice.file_offset);
  }
  return output;
}

}  // namespace mox_simulation
