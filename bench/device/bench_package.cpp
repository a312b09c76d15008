// device_bench_package: writes the packages of the device benchmarks.
//
//   device_bench_package load OUTPUT [TILES]
//     TILES tiles (default 2048) whose images average about 300 KiB and differ in
//     size and content: code shared by the tiles of one of seven kernels, per-tile
//     data and constants, and a zero-filled area of varying size.
//   device_bench_package call OUTPUT [--program] [MIB]
//     64 small tiles and one host call "run" that scatters MIB MiB of input (default
//     256) from slices of varied sizes, in shuffled file order, over one page and
//     gathers as much output from another page the same way. With --program, tile 0
//     carries the emulated device's program, so the device reads the input and
//     writes the computed output.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <mox_package/application.capnp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mox_emulator/program.hpp>
#include <mox_package/application.hpp>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

namespace schema = mox_schema::application;

constexpr std::uint32_t kBase = 0x4c000;
constexpr std::uint32_t kSize = 0x9c000;
constexpr std::uint32_t kImageBase = 0x4c010;  // the secondary loader's address
constexpr std::uint32_t kKernels = 7;

std::uint32_t align(std::uint32_t value, std::uint32_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Bytes that look like code or data: a byte stream from a seeded generator.
void fill(kj::ArrayPtr<kj::byte> bytes, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.begin() + i, &word, 8);
  }
  for (; i < bytes.size(); ++i) bytes[i] = static_cast<kj::byte>(random());
}

void header(schema::Application::Builder app) {
  app.setSchemaVersion(4);
  app.setCompilerVersion("mox-cc 3.2.0 (benchmark)");
  app.setTarget("mox21");
  app.setTileMemoryBase(kBase);
  app.setTileMemorySize(kSize);
}

// Segments from the secondary-loader address on, each starting at the next
// 256-byte boundary; a size of 0 stored bytes makes a zero-filled segment.
struct SegmentPlan {
  std::uint32_t memory_size;
  std::uint32_t stored;
  std::uint64_t seed;
  std::uint32_t flags;
};

void set_tile(schema::TileImage::Builder tile, std::uint32_t physical,
              const std::vector<SegmentPlan>& plan, const std::vector<std::uint8_t>& program) {
  tile.setPhysicalTile(physical);
  const std::uint32_t start =
      kImageBase + (program.empty() ? 0 : align(static_cast<std::uint32_t>(program.size()), 0x100));
  tile.setEntryPoint(start);
  auto segments = tile.initSegments(static_cast<unsigned>(plan.size() + (program.empty() ? 0 : 1)));
  unsigned next = 0;
  if (!program.empty()) {
    segments[next].setAddress(kImageBase);
    segments[next].setMemorySize(static_cast<std::uint32_t>(program.size()));
    segments[next].setFlags(0x4);
    segments[next++].setData(kj::arrayPtr(program.data(), program.size()));
  }
  std::uint32_t address = start;
  for (const auto& part : plan) {
    auto segment = segments[next++];
    segment.setAddress(address);
    segment.setMemorySize(part.memory_size);
    segment.setFlags(part.flags);
    if (part.stored != 0) fill(segment.initData(part.stored), part.seed);
    address = align(address + part.memory_size, 0x100);
  }
  tile.setCommandAddress(address - 0x100);
}

void write(capnp::MessageBuilder& message, const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  capnp::writeMessageToFd(fd, message);
  ::close(fd);
}

void load_package(const std::string& path, std::uint32_t tiles) {
  capnp::MallocMessageBuilder message(1u << 20);
  auto app = message.initRoot<schema::Application>();
  header(app);
  auto list = app.initTiles(tiles);
  std::mt19937 random(7);
  // Tiles come in package order, their physical numbers shuffled within each batch.
  std::vector<std::uint32_t> physical(tiles);
  std::iota(physical.begin(), physical.end(), 0u);
  for (std::uint32_t first = 0; first < tiles; first += 64) {
    std::shuffle(physical.begin() + first, physical.begin() + std::min(first + 64, tiles), random);
  }
  std::uint64_t image_bytes = 0;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    const std::uint32_t kernel = (t * 5 + t / 64) % kKernels;
    const std::uint32_t code = (88 + 16 * kernel) << 10;  // 88 to 184 KiB
    const std::uint32_t data = align(72 * 1024 + random() % (112 * 1024), 16);
    const std::uint32_t constants = align(1024 + random() % (9 * 1024), 4);
    const std::uint32_t zeroed = (8 + random() % 33) << 10;
    const std::vector<SegmentPlan> plan = {
        {code, code, 1000 + kernel, 0x5},  // the kernel's code: same bytes on its tiles
        {constants, constants, 2'000'000 + t, 0x4},
        {data, data, 3'000'000 + t, 0x6},
        {zeroed, 0, 0, 0x6},
    };
    set_tile(list[t], physical[t], plan, {});
    std::uint32_t address = kImageBase;
    std::uint32_t end = kImageBase;
    for (const auto& part : plan) {
      end = address + part.memory_size;
      address = align(end, 0x100);
    }
    image_bytes += end - kImageBase;
  }
  write(message, path);
  std::printf("tiles=%u meanImageBytes=%llu\n", tiles,
              static_cast<unsigned long long>(image_bytes / tiles));
}

// Slices of varied sizes that tile `total` bytes of a page in page order, with
// their file offsets in a shuffled order of the same slices.
void set_scatter(capnp::List<schema::HostSlice>::Builder slices, std::uint32_t page,
                 const std::vector<std::uint64_t>& sizes, std::mt19937& random) {
  std::vector<unsigned> order(sizes.size());
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), random);
  std::vector<std::uint64_t> file_offset(sizes.size());
  std::uint64_t offset = 0;
  for (const unsigned i : order) {
    file_offset[i] = offset;
    offset += sizes[i];
  }
  std::uint64_t page_offset = 0;
  for (unsigned i = 0; i < sizes.size(); ++i) {
    slices[i].setPage(page);
    slices[i].setPageOffset(page_offset);
    slices[i].setFileOffset(file_offset[i]);
    slices[i].setSize(sizes[i]);
    page_offset += sizes[i];
  }
}

std::vector<std::uint64_t> slice_sizes(std::uint64_t total, std::mt19937& random) {
  std::vector<std::uint64_t> sizes;
  while (total != 0) {
    const std::uint64_t size = std::min<std::uint64_t>(total, (1 + random() % 12) << 19);
    sizes.push_back(size);
    total -= size;
  }
  return sizes;
}

void build_call(capnp::MessageBuilder& message, std::uint64_t bytes,
                const std::vector<std::uint8_t>& program) {
  auto app = message.initRoot<schema::Application>();
  header(app);
  auto tiles = app.initTiles(64);
  for (std::uint32_t t = 0; t < 64; ++t) {
    set_tile(tiles[t], t, {{0x1000, 0x1000, t, 0x5}},
             t == 0 ? program : std::vector<std::uint8_t>{});
  }
  auto exchange = app.initHostExchange();
  exchange.setStartupMark(0x5a);
  exchange.setCommandPage(0);
  exchange.setCommandOffset(0);
  auto pages = exchange.initPages(3);
  const std::uint64_t sizes[] = {0x1000, bytes, bytes};
  for (unsigned i = 0; i < 3; ++i) {
    pages[i].setIndex(i);
    pages[i].setSize(sizes[i]);
  }
  auto order = exchange.initAttachOrder(3);
  order.set(0, 1);
  order.set(1, 2);
  order.set(2, 0);
  auto call = exchange.initCalls(1)[0];
  call.setName("run");
  call.setCommand(7);
  call.setPhases(2);
  std::mt19937 random(11);
  const auto input_sizes = slice_sizes(bytes, random);
  set_scatter(call.initInputs(static_cast<unsigned>(input_sizes.size())), 1, input_sizes, random);
  call.initInputBatchEnds(1).set(0, static_cast<std::uint32_t>(input_sizes.size()));
  const auto output_sizes = slice_sizes(bytes, random);
  set_scatter(call.initOutputs(static_cast<unsigned>(output_sizes.size())), 2, output_sizes,
              random);
  call.initOutputBatchEnds(1).set(0, static_cast<std::uint32_t>(output_sizes.size()));
}

void call_package(const std::string& path, bool with_program, std::uint64_t mib) {
  std::vector<std::uint8_t> program;
  if (with_program) {
    // The program describes the package, then travels inside it.
    capnp::MallocMessageBuilder draft;
    build_call(draft, mib << 20, {});
    const auto words = capnp::messageToFlatArray(draft);
    const auto bytes = words.asBytes();
    const auto described = mox_package::Application::read(
        mox_base::SharedBytes::copy_of(std::span(bytes.begin(), bytes.size())));
    program = mox_emulator::encode_program(mox_emulator::program_for(described));
  }
  capnp::MallocMessageBuilder message;
  build_call(message, mib << 20, program);
  write(message, path);
}

[[noreturn]] void usage() {
  std::fputs(
      "usage: device_bench_package load OUTPUT [TILES]\n"
      "       device_bench_package call OUTPUT [--program] [MIB]\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) usage();
  const std::string mode = argv[1];
  if (mode == "load") {
    const auto tiles = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2048;
    if (tiles == 0 || tiles > 2048) usage();
    load_package(argv[2], static_cast<std::uint32_t>(tiles));
  } else if (mode == "call") {
    bool with_program = false;
    std::uint64_t mib = 256;
    for (int i = 3; i < argc; ++i) {
      if (std::strcmp(argv[i], "--program") == 0) {
        with_program = true;
      } else {
        mib = std::strtoull(argv[i], nullptr, 10);
      }
    }
    if (mib == 0 || mib > 1024) usage();
    call_package(argv[2], with_program, mib);
  } else {
    usage();
  }
  return 0;
}
