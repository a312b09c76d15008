/*
 * Runs the driver's loader against an emulated device and checks both ends: what the device
 * received and which error the host gets. Some tests let Loader do a whole load; others install
 * only the bootloader and hand over one batch through ManualBatch, whose words can be broken one
 * at a time. A hand-made step keeps one order: fill the transport, attach it, fence, set the mark
 * to 1, then wait for the device to bring it to 0. A batch the device refuses leaves the mark at
 * 1, so the wait times out and the reason stands in the fault list.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/exchange_blocks.hpp>
#include <mox_driver/loader.hpp>
#include <mox_emulator/bootloader_elf.hpp>
#include <optional>

#include "emulated_app.hpp"
#include "emulated_device_internal.hpp"
#include "error_text.hpp"

namespace {

using mox_emulator::EmulatedDeviceInternal;

using namespace mox_driver;
using mox_emulator_test::Bench;
using mox_emulator_test::loadable_app;

// The image a tile receives: its package image zero-extended and framed, so the
// payload of all frames.
std::vector<std::uint8_t> expected_image(const mox_package::Application& app, std::uint32_t tile) {
  auto image = app.tile_image(tile);
  // The minimum size is applied before the rounding, in the order a tile's image is prepared for
  // framing, so a tiny image first grows to the minimum and then to whole frames.
  if (image.size() < MIN_TILE_IMAGE_BYTES) image.resize(MIN_TILE_IMAGE_BYTES, 0);
  // Rounds up to whole frame payloads: an image of two payloads and one byte becomes three
  // payloads, while one of exactly two stays as it is.
  image.resize((image.size() + FRAME_PAYLOAD_BYTES - 1) / FRAME_PAYLOAD_BYTES * FRAME_PAYLOAD_BYTES,
               0);
  return image;
}

TEST(EmulatedLoading, ReceivesEveryTileImageOfAWholeLoad) {
  // At 64 tiles to a batch, 128 tiles make two batches, so the step from one batch to the next is
  // covered too.
  const auto app = loadable_app(128);
  Bench bench;
  Loader loader(bench.device, mox_emulator::sample_bootloader_elf());
  // The second argument is the final mark. With 0 the loader derives it from the tile count, 128 /
  // 64 = 2; the images test below passes 0x21 and finds 0x21.
  loader.load(app, 0);
  const auto& model = *bench.model;
  EXPECT_TRUE(EmulatedDeviceInternal::faults(model).empty());
  EXPECT_EQ(EmulatedDeviceInternal::batches_received(model), 2u);
  EXPECT_TRUE(EmulatedDeviceInternal::sentinel_received(model));
  EXPECT_EQ(EmulatedDeviceInternal::final_mark(model), 2u);  // tile count / 64
  ASSERT_EQ(EmulatedDeviceInternal::received_images(model).size(), 128u);
  for (const auto& tile : app.tiles) {
    EXPECT_EQ(EmulatedDeviceInternal::received_images(model).at(tile.physical_tile),
              expected_image(app, tile.physical_tile))
        << tile.physical_tile;
  }
  // Restored afterwards, and nothing left attached.
  EXPECT_EQ(EmulatedDeviceInternal::register_value(model, REG_CCSR), 0x30402u);
  // Eight neighbouring instances share one control value: 0 to 7 expect control(0), 8 to 15
  // control(1).
  for (std::uint32_t i = 0; i < xb::INSTANCES; ++i) {
    EXPECT_EQ(EmulatedDeviceInternal::register_value(model, xb::address(i)), xb::control(i >> 3));
  }
  EXPECT_TRUE(EmulatedDeviceInternal::attached(model).empty());
}

TEST(EmulatedLoading, ImagesOptionWritesEachReceivedImage) {
  // Two folder levels that do not exist yet, so the emulator has to create the parent as well.
  const auto dir = std::filesystem::path(testing::TempDir()) / "emulator-images" / "nested";
  // Files left by an earlier run could otherwise pass for the ones this load should write.
  std::filesystem::remove_all(dir.parent_path());
  const auto app = loadable_app(64);
  // Options are split at commas, so the folder path must not contain one.
  Bench bench("no-frame-check,images=" + dir.string());
  Loader(bench.device, mox_emulator::sample_bootloader_elf()).load(app, 0x21);
  EXPECT_EQ(EmulatedDeviceInternal::final_mark(*bench.model), 0x21u);
  for (const auto& tile : app.tiles) {
    // A file that was not written reads as an empty vector, which then fails the comparison below.
    std::ifstream in(dir / ("tile-" + std::to_string(tile.physical_tile) + ".bin"),
                     std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes, expected_image(app, tile.physical_tile)) << tile.physical_tile;
  }
}

TEST(EmulatedLoading, StuckMarksTimeOutAtTheirStep) {
  // Each message nests the failed register poll inside the step that was waiting. The observed
  // value is what the host last wrote: 1 for a batch or the sentinel, 33 for the initial sync,
  // because 33 is the final mark given to load().
  const std::pair<const char*, const char*> cases[] = {
      {"stuck-mark=1",
       "device timeout: bootloader batch 1: device timeout: HSP register 0x302c: "
       "expected 0, observed 1"},
      {"stuck-mark=sentinel",
       "device timeout: execute sentinel: device timeout: HSP register "
       "0x302c: expected 0, observed 1"},
      {"stuck-mark=initial-sync",
       "device timeout: application initial sync: device timeout: HSP "
       "register 0x302c: expected 0, observed 33"},
  };
  const auto app = loadable_app(128);
  for (const auto& [options, message] : cases) {
    Bench bench(options);
    Loader loader(bench.device, mox_emulator::sample_bootloader_elf());
    EXPECT_EQ(mox_test::error_text([&] { loader.load(app, 33); }), message) << options;
    // A stuck mark is a failure of the device, not a broken rule of the host, so no fault may be
    // recorded.
    EXPECT_TRUE(EmulatedDeviceInternal::faults(*bench.model).empty()) << options;
    EXPECT_TRUE(EmulatedDeviceInternal::attached(*bench.model).empty()) << options;
    // The loader must put the register back on the error path too, to the same value a finished
    // load leaves.
    EXPECT_EQ(EmulatedDeviceInternal::register_value(*bench.model, REG_CCSR), 0x30402u) << options;
  }
}

// One batch of 64 small tiles framed by hand into a transport the test owns, so
// that single words can be broken.
struct ManualBatch {
  // The zero fill matters: the device checks that the header area behind the 64 descriptors, 64 *
  // 8 = 512 bytes, holds only zeros.
  ManualBatch() : transport(TRANSPORT_BUFFER_SIZE, 0) {
    std::uint64_t cursor = TRANSPORT_HEADER_BYTES;
    for (std::uint32_t i = 0; i < 64; ++i) {
      // 1500 bytes need two frames, so every tile has both a first and a last frame to break. The
      // fill value i + 1 differs from tile to tile.
      const auto framed = frame_tile(100 + i, std::vector<std::uint8_t>(1500, std::uint8_t(i + 1)));
      const auto offset = static_cast<std::uint32_t>(cursor);
      const auto count = static_cast<std::uint32_t>(framed.size() / FRAME_BYTES);
      // A descriptor is 8 bytes, the byte offset of the tile's first frame and then its number of
      // frames.
      std::memcpy(transport.data() + 8 * i, &offset, 4);
      std::memcpy(transport.data() + 8 * i + 4, &count, 4);
      std::memcpy(transport.data() + cursor, framed.data(), framed.size());
      // Tiles must lie back to back, as the device works out the offset it expects: descriptor 3
      // has to point at 4096 + 3 * 2048 = 10240, or 0x2800.
      cursor += framed.size();
    }
  }
  // Overwrites one 32-bit word at a byte offset, without a bounds check; the caller keeps at + 4
  // within the transport.
  void put(std::uint64_t at, std::uint32_t value) { std::memcpy(transport.data() + at, &value, 4); }
  // As the loader does before its batches: the set-up write, the transport attached
  // as buffer 0, the exchange blocks redirected.
  void attach(Device& device) {
    device.write_config(REG_HOST_BUFFER_SETUP, HOST_BUFFER_SETUP_VALUE);
    device.attach_buffer(0, transport.data(), transport.size());
    guard.emplace(device);
    guard->restore_primary();
  }
  // Attached by address, so it must not be resized or freed while the device may still read it.
  std::vector<std::uint8_t> transport;
  // Optional because the guard needs a device, which is known only when attach() runs.
  std::optional<ExchangeBufferGuard> guard;
};

TEST(EmulatedLoading, MalformedBatchIsAWarnedFaultAndNeverAnswered) {
  // Tile i's frames start at 4096 + 2048 i; its second frame 1024 bytes later.
  const std::uint64_t tile3 = 4096 + 3 * 2048;
  // All rows but the last break descriptor 3, which belongs to physical tile 100 + 3. The last one
  // sets byte 600, behind the descriptors but before the first frame at 4096.
  const std::vector<std::tuple<const char*, std::function<void(ManualBatch&)>, const char*>> cases =
      {
          {"frame number", [&](ManualBatch& b) { b.put(tile3 + 1024, 7); },
           "descriptor 3: physical tile 103: frame 1 carries frame number 7"},
          {"physical tile", [&](ManualBatch& b) { b.put(tile3 + 1024 + 4, 5); },
           "descriptor 3: physical tile 103: frame 1 carries physical tile 5, frame 0 103"},
          {"last flag", [&](ManualBatch& b) { b.put(tile3 + 1024 + 8, 0); },
           "descriptor 3: physical tile 103: frame 1 of 2 has flag word 0x0"},
          {"early flag", [&](ManualBatch& b) { b.put(tile3 + 8, LAST_FRAME_FLAG); },
           "descriptor 3: physical tile 103: frame 0 of 2 has flag word 0x8000000"},
          {"zero word", [&](ManualBatch& b) { b.put(tile3 + 12, 1); },
           "descriptor 3: physical tile 103: frame 0 has a nonzero fourth word"},
          {"trailer", [&](ManualBatch& b) { b.transport[tile3 + 1023] = 0xfe; },
           "descriptor 3: physical tile 103: frame 0 lacks its 0xff trailer"},
          {"offset",
           [&](ManualBatch& b) { b.put(8 * 3, static_cast<std::uint32_t>(tile3 + 1024)); },
           "descriptor 3: frames at 0x2c00, expected 0x2800"},
          {"count", [&](ManualBatch& b) { b.put(8 * 3 + 4, 0); },
           "descriptor 3: offset 0x2800 and 0 frames do not fit the transport"},
          {"duplicate",
           [&](ManualBatch& b) {
             // Both frames are renumbered: changing one alone would be reported as two frames that
             // disagree, before the duplicate of descriptor 2's tile is noticed.
             for (std::uint64_t f = 0; f < 2; ++f) b.put(tile3 + 1024 * f + 4, 102);
           },
           "descriptor 3: physical tile 102 received twice"},
          {"padding", [&](ManualBatch& b) { b.transport[600] = 1; },
           "descriptor area is not zero behind the descriptors"},
      };
  for (const auto& [name, corrupt, message] : cases) {
    Bench bench;
    Loader(bench.device, mox_emulator::sample_bootloader_elf()).install_bootloader(64);
    ManualBatch batch;
    // The damage is done before the fence further down, so the only rule broken is the one the row
    // names.
    corrupt(batch);
    batch.attach(bench.device);
    bench.device.fence();
    bench.device.set_mark(1);
    // The full 10 seconds are needed, because the device records a shorter mark wait as given up
    // early, and that second fault would break the count below.
    EXPECT_EQ(mox_test::error_text(
                  [&] { bench.device.wait_mark(REG_HSP_MARK, 0, std::chrono::seconds(10)); }),
              "device timeout: HSP register 0x302c: expected 0, observed 1")
        << name;
    // Has to be an ASSERT, as the next check reads element 0.
    ASSERT_EQ(EmulatedDeviceInternal::faults(*bench.model).size(), 1u) << name;
    EXPECT_EQ(EmulatedDeviceInternal::faults(*bench.model)[0], std::string("batch 0: ") + message)
        << name;
    EXPECT_EQ(EmulatedDeviceInternal::batches_received(*bench.model), 0u) << name;
  }
}

TEST(EmulatedLoading, WellFormedManualBatchIsAnswered) {
  Bench bench;
  Loader(bench.device, mox_emulator::sample_bootloader_elf()).install_bootloader(64);
  ManualBatch batch;
  batch.attach(bench.device);
  bench.device.fence();
  bench.device.set_mark(1);
  bench.device.wait_mark(REG_HSP_MARK, 0, std::chrono::seconds(10));
  EXPECT_TRUE(EmulatedDeviceInternal::faults(*bench.model).empty());
  // Tile 163 is 100 + 63, the last descriptor. What was received counts whole frame payloads, so
  // the padding behind its 1500 bytes is included.
  EXPECT_EQ(EmulatedDeviceInternal::received_images(*bench.model).at(163).size(),
            2 * FRAME_PAYLOAD_BYTES);
  // A second batch where the sentinel belongs is a fault.
  bench.device.fence();
  // 64 tiles make one batch, so the device now expects the sentinel. The transport still holds the
  // old batch and is refused though its frames are well formed.
  bench.device.set_mark(1);
  EXPECT_THROW(bench.device.wait_mark(REG_HSP_MARK, 0, std::chrono::seconds(10)), DriverError);
  ASSERT_EQ(EmulatedDeviceInternal::faults(*bench.model).size(), 1u);
  EXPECT_EQ(EmulatedDeviceInternal::faults(*bench.model)[0],
            "batch 1: more batches than the 1 the autoloader was given");
}

TEST(EmulatedLoading, NoFrameCheckAcceptsBrokenFramesInBounds) {
  Bench bench("no-frame-check");
  Loader(bench.device, mox_emulator::sample_bootloader_elf()).install_bootloader(64);
  ManualBatch batch;
  // The fourth header word of the first frame, which must be zero when frames are checked. Offsets
  // and counts stay right, so the batch still lies within the transport.
  batch.put(4096 + 12, 9);
  batch.attach(bench.device);
  bench.device.fence();
  bench.device.set_mark(1);
  bench.device.wait_mark(REG_HSP_MARK, 0, std::chrono::seconds(10));
  EXPECT_TRUE(EmulatedDeviceInternal::faults(*bench.model).empty());
  EXPECT_EQ(EmulatedDeviceInternal::batches_received(*bench.model), 1u);
}

}  // namespace
