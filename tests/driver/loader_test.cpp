// The application loader on the emulated device: bootloader files, installation,
// batches, the handshake steps and their failures, and what every path releases.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mox_base/little_endian.hpp>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/loader.hpp>
#include <mox_emulator/bootloader_elf.hpp>
#include <optional>

#include "device_fixture.hpp"
#include "emulated_device_internal.hpp"
#include "error_text.hpp"
#include "log_recorder.hpp"
#include "package_builder.hpp"

namespace {

using mox_emulator::EmulatedDeviceInternal;

using mox_driver::Device;
using mox_driver::DriverError;
using mox_driver::Loader;

using Bench = mox_test::DeviceBench;

// The exchange blocks and CCSR as the device had them before loading, nothing attached.
void expect_restored(const Bench& bench) {
  // The blocks fall into two groups of eight with a control value each: i >> 3 is 0 for blocks 0
  // to 7 and 1 for 8 to 15.
  for (std::uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(EmulatedDeviceInternal::register_value(*bench.emulator, mox_driver::xb::address(i)),
              mox_driver::xb::control(i >> 3))
        << "exchange block " << i;
  }
  // Loading clears these two bits, so both must be set again; the other bits are not looked at
  // here.
  EXPECT_EQ(EmulatedDeviceInternal::register_value(*bench.emulator, mox_driver::REG_CCSR) & 0x402,
            0x402u);
  EXPECT_TRUE(EmulatedDeviceInternal::attached(*bench.emulator).empty());
}

std::vector<std::uint8_t> bootloader_file(std::uint32_t bytes = 2048) {
  return mox_emulator::sample_bootloader_elf(bytes);
}

TEST(LoaderNew, TakesTheOneSegmentAtTheBootloaderAddressPadded) {
  Bench bench;
  using mox_emulator::LoadSegment;
  const std::vector<std::uint8_t> code(1, 0x42);
  // The segment at another address and the empty one at the right address are passed over, which
  // leaves the single code byte. It is padded with zeros to 1024 bytes.
  Loader one_byte(
      bench.device,
      mox_emulator::executable_elf({{0x1000, {1, 2, 3}, 0}, {0x4c000, {}, 0}, {0x4c000, code, 0}}));
  ASSERT_EQ(one_byte.bootloader().size(), 1024u);
  EXPECT_EQ(one_byte.bootloader()[0], 0x42);
  EXPECT_TRUE(std::all_of(one_byte.bootloader().begin() + 1, one_byte.bootloader().end(),
                          [](std::uint8_t b) { return b == 0; }));
  Loader full(bench.device, bootloader_file(4096));
  EXPECT_EQ(full.bootloader().size(), 4096u);

  // An empty segment counts as missing when its last field is 0 but is refused as empty when that
  // field is 64. At 4097 bytes the code is one over the 4096 accepted just above.
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {mox_emulator::executable_elf({{0x4c000, {}, 0}}),
       "invalid device data: missing bootloader segment"},
      {mox_emulator::executable_elf({{0x4d000, code, 0}}),
       "invalid device data: missing bootloader segment"},
      {mox_emulator::executable_elf({{0x4c000, code, 0}, {0x4c000, code, 0}}),
       "invalid device data: multiple bootloader load segments"},
      {mox_emulator::executable_elf({{0x4c000, std::vector<std::uint8_t>(4097, 1), 0}}),
       "invalid device data: bootloader exceeds descriptor area"},
      {mox_emulator::executable_elf({{0x4c000, {}, 64}}),
       "invalid device data: empty bootloader segment"},
  };
  for (const auto& [file, text] : cases) {
    EXPECT_EQ(mox_test::error_text([&] { Loader loader(bench.device, file); }), text);
  }
  // Symbols and debug information may follow the segment, up to a bound that keeps a
  // bootloader read from a stream small.
  auto at_limit = bootloader_file();
  // The zeros follow the ELF data, so the bootloader taken from the file stays at 2048 bytes. The
  // limit itself is accepted and one byte more is not.
  at_limit.resize(mox_driver::BOOTLOADER_FILE_MAX_BYTES, 0);
  EXPECT_EQ(Loader(bench.device, at_limit).bootloader().size(), 2048u);
  at_limit.push_back(0);
  EXPECT_EQ(mox_test::error_text([&] { Loader loader(bench.device, at_limit); }),
            "invalid device data: bootloader file exceeds 1048576 bytes");
  EXPECT_TRUE(mox_test::error_text([&] {
                Loader loader(bench.device, std::vector<std::uint8_t>{1, 2, 3});
              }).starts_with("ELF error: object error: "));
}

// Only the writes: what the device is told, in order.
std::vector<std::string> stores(const std::vector<std::string>& trace) {
  std::vector<std::string> out;
  for (const auto& line : trace) {
    // Attach and detach appear as request lines, so they are kept along with the register writes;
    // their place among the writes is part of what is tested.
    if (line.starts_with("store ") || line.starts_with("request ")) out.push_back(line);
  }
  return out;
}

TEST(LoaderLoad, WritesTheDocumentedSequence) {
  Bench bench;
  const auto app = mox_test::loadable_application(64);
  Loader loader(bench.device, bootloader_file(2048));
  // Taken after the device is up and the loader is built, so that the comparison covers the load
  // alone.
  const auto before = EmulatedDeviceInternal::trace(*bench.emulator).size();
  loader.load(app, 0);
  const std::vector<std::string> trace(
      EmulatedDeviceInternal::trace(*bench.emulator).begin() + before,
      EmulatedDeviceInternal::trace(*bench.emulator).end());

  std::vector<std::string> expected = {"store 0x2068 0x0"};
  // The 2048-byte bootloader goes out as 512 little-endian words, all to the same register, so
  // their order is the one thing that places them.
  for (std::size_t w = 0; w < 512; ++w) {
    expected.push_back(fmt::format("store 0x2070 0x{:x}",
                                   mox_base::read_le32(loader.bootloader(), 4 * w).value()));
  }
  const std::vector<std::string> install = {
      "store 0x206c 0x2000800",
      "store 0x2068 0x10013f",
      "store 0x206c 0x209c002",
      "store 0x2068 0x7f3f",
      "store 0x3044 0x800",
      "request 0xc008ed0b index=0 size=42213376"};  // the transport, 0x2842000 bytes
  expected.insert(expected.end(), install.begin(), install.end());
  for (std::uint32_t i = 0; i < 16; ++i) {
    expected.push_back(fmt::format("store 0x{:x} 0x7fffffa", mox_driver::xb::address(i)));
  }
  const std::uint32_t ccsr =
      EmulatedDeviceInternal::register_value(*bench.emulator, mox_driver::REG_CCSR);
  expected.push_back(fmt::format("store 0x2000 0x{:x}", ccsr & ~0x402u));
  // Restoring happens in stages: blocks 0 to 7 before batch 0, then all sixteen after the final
  // mark, followed by CCSR. The guard repeats that last stage on release. Writing the same values
  // again changes nothing, and a load that fails part way can rely on the guard alone.
  auto restore = [&](std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      expected.push_back(fmt::format("store 0x{:x} 0x{:x}", mox_driver::xb::address(i),
                                     mox_driver::xb::control(i >> 3)));
    }
  };
  restore(8);
  expected.push_back("store 0x302c 0x1");  // batch 0
  expected.push_back("store 0x302c 0x1");  // execute sentinel
  expected.push_back("store 0x302c 0x1");  // final mark: one batch
  restore(16);
  expected.push_back(fmt::format("store 0x2000 0x{:x}", ccsr));
  restore(16);  // the guard's release
  expected.push_back(fmt::format("store 0x2000 0x{:x}", ccsr));
  // The transport is detached last, once the exchange blocks and CCSR are back.
  expected.push_back("request 0xc008ed0c 0x0");
  EXPECT_EQ(stores(trace), expected);

  // Reads: one autoloader read after every 32 data words, mark read-backs.
  std::size_t control_reads_during_data = 0;
  // The first write to 0x206c ends the data words, so reads of 0x2068 are counted up to there: 512
  // words with one read per 32 make 16.
  for (std::size_t i = 0; i < trace.size() && !trace[i].starts_with("store 0x206c"); ++i) {
    if (trace[i].starts_with("load 0x2068")) ++control_reads_during_data;
  }
  EXPECT_EQ(control_reads_during_data, 512u / 32);
  EXPECT_TRUE(EmulatedDeviceInternal::faults(*bench.emulator).empty());
  expect_restored(bench);
}

TEST(LoaderLoad, EveryTileReceivesItsPaddedImage) {
  Bench bench;
  // 128 tiles make two batches of 64, and tile 70 falls in the second.
  auto app = mox_test::loadable_application(128, 40000);
  // Batch 1 ends before batch 0 did: what batch 0 wrote there must read as zero again.
  app.tiles[70].segments = {mox_test::segment(0x4c010, 100, std::string(100, 'x')),
                            mox_test::segment(0x4c100, 8, std::string(8, 'y'))};
  mox_test::LogRecorder log;
  Loader loader(bench.device, bootloader_file());
  loader.load(app, 0);
  const auto messages = log.messages();
  EXPECT_EQ(messages.front(), "loading application");
  EXPECT_EQ(messages.back(), "application loaded and initial synchronization completed");
  ASSERT_EQ(EmulatedDeviceInternal::received_images(*bench.emulator).size(), 128u);
  for (const auto& tile : app.tiles) {
    // The expected image is built in the loader's steps: the tile's bytes, zeros up to the minimum
    // size, then zeros up to a whole number of 992-byte frames. For 40000 bytes, (40000 + 991) /
    // 992 gives 41 frames.
    auto expected = app.tile_image(tile.physical_tile);
    if (expected.size() < mox_driver::MIN_TILE_IMAGE_BYTES) {
      expected.resize(mox_driver::MIN_TILE_IMAGE_BYTES, 0);
    }
    const auto frames = (expected.size() + 991) / 992;
    // A short image (tile 70's) becomes 17 frames; 40000 bytes take 41.
    EXPECT_EQ(frames, tile.physical_tile == 70 ? 17u : 41u) << "tile " << tile.physical_tile;
    expected.resize(frames * 992, 0);  // the last frame's payload is zero-padded
    EXPECT_EQ(EmulatedDeviceInternal::received_images(*bench.emulator).at(tile.physical_tile),
              expected)
        << "tile " << tile.physical_tile;
  }
  // 128 tiles and final mark 0: the final mark is the batch count.
  EXPECT_EQ(EmulatedDeviceInternal::final_mark(*bench.emulator), std::optional<std::uint32_t>(2));
  const auto* batch = log.find("submitting application tile batch");
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->fields[2].first, "transport_bytes");
  // The transport holds 4096 bytes and then 41 frames for each of 64 tiles. A frame takes 1024
  // bytes there, 32 more than its 992 of payload.
  EXPECT_EQ(batch->fields[2].second, std::to_string(4096 + 64 * 41 * 1024));
  expect_restored(bench);
}

TEST(LoaderLoad, TileCountMustBeCompleteBatches) {
  // 63 and 65 miss a multiple of 64 on either side. 2112 is 33 full batches and is refused as
  // well, so being a multiple is not enough.
  for (const std::uint32_t tiles : {63u, 65u, 2112u}) {
    Bench bench;
    Loader loader(bench.device, bootloader_file());
    EXPECT_EQ(
        mox_test::error_text([&] { loader.load(mox_test::loadable_application(tiles, 4), 0); }),
        "invalid device data: tile count is not complete loader batches")
        << tiles;
    EXPECT_EQ(EmulatedDeviceInternal::requests(*bench.emulator).size(), 8u)
        << "nothing reaches the device but bring-up";
  }
  Bench bench;
  Loader loader(bench.device, bootloader_file());
  auto empty = mox_test::loadable_application(1);
  empty.tiles.clear();
  EXPECT_EQ(mox_test::error_text([&] { loader.load(empty, 0); }),
            "package error: invalid package: application has no tiles");
}

TEST(LoaderLoad, TileImagesMustStartAtTheSecondaryLoaderAndFitItsFrames) {
  struct Case {
    std::vector<mox_package::Segment> segments;
    std::string message;
  };
  // 311296 is 0x4c000, 16 bytes below the required start. An image of 643 * 992 = 637856 bytes
  // ends exactly at 0x4c010 + 637856 = 0xe7bb0 and is accepted; one byte more needs a 644th frame.
  // The last two cases give a size without data, so the size alone decides.
  const std::vector<Case> cases = {
      {{mox_test::segment(0x4c000, 16, std::string(16, 'a'))},
       "invalid device data: tile 3 begins at 311296, not secondary-loader address 0x4c010"},
      {{}, "invalid device data: tile 3 begins at None, not secondary-loader address 0x4c010"},
      {{mox_test::segment(0x4c010, 643 * 992 + 1, "")},
       "invalid device data: tile 3 application image needs 644 frames, but the secondary loader "
       "accepts at most 643; image ends beyond 0xe7bb0"},
      {{mox_test::segment(0x4c010, 643 * 992, "")}, "no error"},
  };
  for (const auto& c : cases) {
    Bench bench;
    auto app = mox_test::loadable_application(64, 16);
    app.tiles[3].segments = c.segments;
    Loader loader(bench.device, bootloader_file());
    EXPECT_EQ(mox_test::error_text([&] { loader.load(app, 0); }), c.message);
    expect_restored(bench);
  }
}

TEST(LoaderLoad, DeviceFailuresAreReportedAndEverythingReleased) {
  const std::string mark_timeout = "device timeout: HSP register 0x302c: expected 0, observed ";
  // 128 tiles make two batches, so each of the marks 0 and 1 can be made to hang. The last mark is
  // observed as 2 rather than 1 because a final mark of 0 is replaced by the batch count.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"stuck-mark=0", "device timeout: bootloader batch 0: " + mark_timeout + "1"},
      {"stuck-mark=1", "device timeout: bootloader batch 1: " + mark_timeout + "1"},
      {"stuck-mark=sentinel", "device timeout: execute sentinel: " + mark_timeout + "1"},
      {"stuck-mark=initial-sync",
       "device timeout: application initial sync: " + mark_timeout + "2"},
      {"autoloader-busy=1", "device timeout: hardware autoloader"},
      {"autoloader-busy=2", "device timeout: hardware autoloader"},
      {"refuse-attach=1", "attach host buffer: Cannot allocate memory (os error 12)"},
  };
  for (const auto& [options, text] : cases) {
    Bench bench(options);
    Loader loader(bench.device, bootloader_file());
    const auto start = bench.emulator->now();
    EXPECT_EQ(
        mox_test::error_text([&] { loader.load(mox_test::loadable_application(128, 16), 0); }),
        text)
        << options;
    expect_restored(bench);
    // A mark that hangs must use up its full wait of 10 seconds, measured on the emulator's clock
    // from after bring-up.
    if (options.starts_with("stuck-mark")) {
      EXPECT_GE(bench.emulator->now() - start, std::chrono::seconds(10)) << options;
    }
  }
}

TEST(LoaderLoad, APendingTerminationSignalEndsTheLoadBeforeTheNextStepAndEverythingIsReleased) {
  // The signal becomes pending before the load, or once the host has seen batch k
  // answered: the load hands the device nothing more (the autoloader is never
  // started, batch k + 1 never handed over), however quickly the device answers, and
  // releases the transport and the exchange configuration.
  struct Case {
    const char* options;
    std::optional<std::uint64_t> after_batch;  // none: before the load
    const char* name;
    std::uint64_t batches;  // received
  };
  // 256 tiles make four batches, so in each case work remains when the signal arrives. After batch
  // 2 has been answered, batches 0 to 2 have been received, which is 3, and the fourth is not
  // sent. The runs without latency show that a quick answer does not let the host skip the check.
  const Case cases[] = {
      {"", std::nullopt, "SIGINT", 0},
      {"latency-us=0", std::nullopt, "SIGHUP", 0},
      {"", 0, "SIGTERM", 1},
      {"latency-us=0", 0, "SIGINT", 1},
      {"latency-us=0", 2, "SIGHUP", 3},
  };
  for (const auto& c : cases) {
    Bench bench(c.options);
    Loader loader(bench.device, bootloader_file());
    if (!c.after_batch) bench.emulator->raise_signal(c.name);
    // The callback gets the number of batches answered so far, so batch k is done when the count
    // is k + 1. Raising the signal here places it between two batches.
    loader.on_progress([&](std::uint64_t batches, std::uint64_t, std::uint64_t) {
      if (c.after_batch && batches == *c.after_batch + 1) bench.emulator->raise_signal(c.name);
    });
    const auto text =
        mox_test::error_text([&] { loader.load(mox_test::loadable_application(256, 16), 0); });
    EXPECT_EQ(text, std::string("interrupted by signal ") + c.name) << c.options;
    EXPECT_EQ(EmulatedDeviceInternal::batches_received(*bench.emulator), c.batches) << c.options;
    // The bootloader goes to all 256 tiles in one step before the first batch, so the number is
    // either 0 or the full count.
    EXPECT_EQ(EmulatedDeviceInternal::installed_tiles(*bench.emulator), c.after_batch ? 256u : 0u)
        << c.options;
    expect_restored(bench);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(EmulatedDeviceInternal::faults(*bench.emulator).empty())
        << c.options << ": " << EmulatedDeviceInternal::faults(*bench.emulator).front();
  }
}

TEST(LoaderLoad, FinalMarkAboveSixteenBitsIsRefusedAtItsWrite) {
  Bench bench;
  Loader loader(bench.device, bootloader_file());
  // 0x10000 is the first value that needs a seventeenth bit. It is checked when the final mark is
  // written, after the batch and the execute sentinel have gone through, so the refusal comes late
  // and the release still has to undo a nearly complete load.
  EXPECT_EQ(
      mox_test::error_text([&] { loader.load(mox_test::loadable_application(64, 16), 0x10000); }),
      "invalid device data: HSP mark out of range");
  EXPECT_TRUE(EmulatedDeviceInternal::sentinel_received(*bench.emulator));
  expect_restored(bench);
}

}  // namespace
