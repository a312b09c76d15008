// device_load_bench: loading a package on the emulated device, without frame checks
// and with every check on, against the floor, in one process and interleaved, best
// of N runs each:
//   floor  a memcpy of the same framed bytes (descriptors and frames, batch by
//          batch) into a populated buffer of the transport's size;
//   load   Loader::load, from the mapped package to the final mark; the time spent
//          inside the device node (the emulated device reading the transport) is
//          measured at the seam and reported apart, so "host" is the driver's own.
// Then each step the loader runs per tile or batch, timed alone over the whole
// package, to show where the host time goes, and a proposed host side that frames
// every tile straight from its segments into the transport (checked against the
// framed batches), timed like the floor.
//
// usage: device_load_bench PACKAGE [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mox_base/file.hpp>
#include <mox_driver/device.hpp>
#include <mox_driver/host_buffer.hpp>
#include <mox_driver/loader.hpp>
#include <mox_emulator/bootloader_elf.hpp>
#include <mox_emulator/emulated_device.hpp>
#include <mox_package/application.hpp>
#include <string>
#include <vector>

#include "emulated_device_internal.hpp"
#include "timed_node.hpp"

namespace {

using mox_emulator::EmulatedDeviceInternal;

using namespace mox_driver;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

void put_u32(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, 4); }

void keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

std::vector<std::uint8_t> padded_image(const mox_package::Application& app,
                                       std::uint32_t physical) {
  auto image = app.tile_image(physical);
  if (image.size() < MIN_TILE_IMAGE_BYTES) image.resize(MIN_TILE_IMAGE_BYTES, 0);
  return image;
}

// Each batch's transport bytes up to its cursor: descriptors, then the frames.
std::vector<Bytes> framed_batches(const mox_package::Application& app) {
  std::vector<Bytes> batches;
  for (std::size_t first = 0; first < app.tiles.size(); first += LOADER_BATCH_TILES) {
    Bytes batch(TRANSPORT_HEADER_BYTES, 0);
    for (std::size_t i = 0; i < LOADER_BATCH_TILES; ++i) {
      const auto physical = app.tiles[first + i].physical_tile;
      const auto framed = frame_tile(physical, padded_image(app, physical));
      put_u32(batch.data() + 8 * i, static_cast<std::uint32_t>(batch.size()));
      put_u32(batch.data() + 8 * i + 4, static_cast<std::uint32_t>(framed.size() / FRAME_BYTES));
      batch.insert(batch.end(), framed.begin(), framed.end());
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

double floor_run(const std::vector<Bytes>& batches, HostBuffer& transport) {
  const auto start = Clock::now();
  for (const auto& batch : batches) {
    std::memcpy(transport.data(), batch.data(), batch.size());
    keep(transport.data());
  }
  return mox_bench::seconds_since(start);
}

struct LoadTimes {
  double total = 0;
  double device = 0;
};

LoadTimes load_run(const mox_package::Application& app, std::span<const std::uint8_t> elf,
                   const std::string& options) {
  std::chrono::nanoseconds device_time{0};
  auto model =
      std::make_shared<mox_emulator::EmulatedDevice>(mox_emulator::Options::parse(options));
  auto device = Device::open("emu:" + options,
                             std::make_unique<mox_bench::TimedNode>(model->node(), device_time));
  device.initialize();
  Loader loader(device, elf);
  device_time = {};
  const auto start = Clock::now();
  loader.load(app, 0);
  const double total = mox_bench::seconds_since(start);
  if (!EmulatedDeviceInternal::faults(*model).empty() ||
      EmulatedDeviceInternal::batches_received(*model) != app.tiles.size() / 64) {
    std::fprintf(stderr, "device_load_bench: the emulated device did not take the load\n");
    std::exit(1);
  }
  return {total, std::chrono::duration<double>(device_time).count()};
}

// The proposed host side of a load, without the device: every tile framed straight
// from its segments into the transport (header, payload pieces, zeroed gaps,
// trailer), and only the descriptor area and the previous batch's tail zeroed.
// Checked byte for byte against the framed batches before it is timed.
double proposed_run(const mox_package::Application& app, HostBuffer& transport,
                    const std::vector<Bytes>* expected) {
  std::uint8_t* const base = transport.data();
  std::uint64_t previous = TRANSPORT_BUFFER_SIZE;
  const auto start = Clock::now();
  for (std::size_t first = 0, batch = 0; first < app.tiles.size();
       first += LOADER_BATCH_TILES, ++batch) {
    std::memset(base, 0, TRANSPORT_HEADER_BYTES);
    std::uint64_t cursor = TRANSPORT_HEADER_BYTES;
    for (std::size_t i = 0; i < LOADER_BATCH_TILES; ++i) {
      const auto& tile = app.tiles[first + i];
      std::uint32_t lowest = UINT32_MAX;
      for (const auto& segment : tile.segments) lowest = std::min(lowest, segment.address);
      std::uint64_t length = 0;
      for (const auto& segment : tile.segments) {
        length = std::max<std::uint64_t>(length, segment.address - lowest + segment.memory_size);
      }
      length = std::max(length, MIN_TILE_IMAGE_BYTES);
      const std::uint64_t frames = (length + FRAME_PAYLOAD_BYTES - 1) / FRAME_PAYLOAD_BYTES;
      put_u32(base + 8 * i, static_cast<std::uint32_t>(cursor));
      put_u32(base + 8 * i + 4, static_cast<std::uint32_t>(frames));
      for (std::uint64_t k = 0; k < frames; ++k) {
        std::uint8_t* frame = base + cursor + k * FRAME_BYTES;
        const std::uint32_t header[4] = {static_cast<std::uint32_t>(k), tile.physical_tile,
                                         k + 1 == frames ? LAST_FRAME_FLAG : 0u, 0};
        std::memcpy(frame, header, sizeof header);
        std::uint8_t* payload = frame + FRAME_HEADER_BYTES;
        std::memset(payload, 0, FRAME_PAYLOAD_BYTES);
        const std::uint64_t from = k * FRAME_PAYLOAD_BYTES;
        const std::uint64_t to = std::min(from + FRAME_PAYLOAD_BYTES, length);
        for (const auto& segment : tile.segments) {
          const std::uint64_t at = segment.address - lowest;
          const std::uint64_t end = at + std::min<std::uint64_t>(segment.data.size(), length - at);
          if (end <= from || at >= to) continue;
          const std::uint64_t lo = std::max(at, from), hi = std::min(end, to);
          std::memcpy(payload + (lo - from), segment.data.data() + (lo - at), hi - lo);
        }
        std::memset(frame + FRAME_BYTES - FRAME_TRAILER_BYTES, 0xff, FRAME_TRAILER_BYTES);
      }
      cursor += frames * FRAME_BYTES;
    }
    if (previous > cursor) std::memset(base + cursor, 0, previous - cursor);
    previous = cursor;
    keep(base);
    if (expected != nullptr) {
      const Bytes& bytes = (*expected)[batch];
      if (bytes.size() != cursor || std::memcmp(bytes.data(), base, cursor) != 0) {
        std::fprintf(stderr, "device_load_bench: proposed framing differs in batch %zu\n", batch);
        std::exit(1);
      }
    }
  }
  return mox_bench::seconds_since(start);
}

// The loader's steps, each timed alone over every tile of the package.
void breakdown(const mox_package::Application& app, HostBuffer& transport) {
  double image = 0, framing = 0, copy = 0, zero = 0, create = 0;
  std::uint64_t cursor_before = TRANSPORT_BUFFER_SIZE;
  for (std::size_t first = 0; first < app.tiles.size(); first += LOADER_BATCH_TILES) {
    auto start = Clock::now();
    std::memset(transport.data(), 0, cursor_before);
    keep(transport.data());
    zero += mox_bench::seconds_since(start);
    std::uint64_t cursor = TRANSPORT_HEADER_BYTES;
    for (std::size_t i = 0; i < LOADER_BATCH_TILES; ++i) {
      const auto physical = app.tiles[first + i].physical_tile;
      start = Clock::now();
      const auto padded = padded_image(app, physical);
      image += mox_bench::seconds_since(start);
      start = Clock::now();
      const auto framed = frame_tile(physical, padded);
      framing += mox_bench::seconds_since(start);
      start = Clock::now();
      std::memcpy(transport.data() + cursor, framed.data(), framed.size());
      keep(transport.data());
      copy += mox_bench::seconds_since(start);
      cursor += framed.size();
    }
    cursor_before = cursor;
  }
  const auto start = Clock::now();
  {
    auto fresh = HostBuffer::create(TRANSPORT_BUFFER_SIZE);
    keep(fresh.data());
  }
  create = mox_bench::seconds_since(start);
  std::printf("breakdown (each step alone over the package):\n");
  std::printf("  transport create (populate + fill) %8.1f ms\n", create * 1e3);
  std::printf("  zero the previous batch's bytes    %8.1f ms\n", zero * 1e3);
  std::printf("  tile_image (+ padding)             %8.1f ms\n", image * 1e3);
  std::printf("  frame_tile                         %8.1f ms\n", framing * 1e3);
  std::printf("  copy the frames into the transport %8.1f ms\n", copy * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: device_load_bench PACKAGE [RUNS]\n", stderr);
    return 2;
  }
  const int runs = argc == 3 ? std::atoi(argv[2]) : 5;
  const auto app = mox_package::Application::read(mox_base::File::open_read(argv[1]));
  const auto elf = mox_emulator::sample_bootloader_elf(2048);
  const auto batches = framed_batches(app);
  std::uint64_t framed_bytes = 0;
  for (const auto& batch : batches) framed_bytes += batch.size();
  auto transport = HostBuffer::create(TRANSPORT_BUFFER_SIZE);

  mox_bench::Best floor, total, host, device, proposed, checked, checked_device;
  proposed_run(app, transport, &batches);
  for (int run = 0; run < runs; ++run) {
    floor.add(floor_run(batches, transport));
    proposed.add(proposed_run(app, transport, nullptr));
    const auto times = load_run(app, elf, "no-frame-check");
    total.add(times.total);
    host.add(times.total - times.device);
    device.add(times.device);
    const auto every_check = load_run(app, elf, "");
    checked.add(every_check.total);
    checked_device.add(every_check.device);
  }
  std::printf("tiles=%zu batches=%zu framedBytes=%llu (%.1f MiB) runs=%d (best of each)\n",
              app.tiles.size(), batches.size(), static_cast<unsigned long long>(framed_bytes),
              framed_bytes / 1048576.0, runs);
  std::printf("floor (memcpy of the framed batches) %8.1f ms  %.2f GB/s\n", floor.seconds * 1e3,
              framed_bytes / floor.seconds / 1e9);
  std::printf("load, host side                      %8.1f ms  ratio %.2f (target <= 2)\n",
              host.seconds * 1e3, host.seconds / floor.seconds);
  std::printf("load, inside the emulated device     %8.1f ms\n", device.seconds * 1e3);
  std::printf("load, total                          %8.1f ms  ratio %.2f\n", total.seconds * 1e3,
              total.seconds / floor.seconds);
  std::printf("load with every check on, total      %8.1f ms  ratio %.2f (target <= 1.5)\n",
              checked.seconds * 1e3, checked.seconds / floor.seconds);
  std::printf("  of which inside the emulated device %7.1f ms  ratio %.2f\n",
              checked_device.seconds * 1e3, checked_device.seconds / floor.seconds);
  std::printf(
      "proposed: frames written straight from the segments into the transport,\n"
      "  only the descriptors and the previous batch's tail zeroed (host writes only)\n"
      "                                     %8.1f ms  ratio %.2f\n",
      proposed.seconds * 1e3, proposed.seconds / floor.seconds);
  breakdown(app, transport);
  return 0;
}
