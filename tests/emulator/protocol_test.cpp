// The emulated device as a simulator: timing drawn from a seed, host memory read
// late, busy periods, and the checker that turns every protocol violation of the
// host into a fault that leaves the step unanswered.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/exchange_blocks.hpp>
#include <mox_driver/host_session.hpp>
#include <mox_driver/loader.hpp>
#include <mox_emulator/bootloader_elf.hpp>
#include <mox_emulator/xxh3_stream.hpp>
#include <optional>

#include "device_fixture.hpp"
#include "emulated_app.hpp"
#include "emulated_device_internal.hpp"
#include "error_text.hpp"
#include "host_session_internal.hpp"

namespace {

using mox_emulator::EmulatedDeviceInternal;

using namespace mox_driver;
using namespace std::chrono_literals;
using mox_emulator_test::Bench;
using mox_emulator_test::loadable_app;
using mox_emulator_test::LoadedBench;
using mox_emulator_test::varied_bytes;
using mox_test::embed_program;

// The plain loadable app has no program for a session to run; embed_program adds the calls
// "plain", "stream" and "idle" used below.
mox_package::Application program_app() {
  auto app = loadable_app();
  embed_program(app);
  return app;
}

// Load, start a session and run every call; returns the outputs.
std::vector<std::vector<std::uint8_t>> run_everything(Bench& bench,
                                                      const mox_package::Application& app) {
  // The load has to finish first, because a session talks to the program that the load put on the
  // device.
  Loader(bench.device, mox_emulator::sample_bootloader_elf()).load(app, 0x21);
  HostSession session(bench.device, app.host_exchange);
  session.start();
  // Elements of a braced list are evaluated from left to right, so the calls run in this order
  // every time. The trace comparisons depend on that.
  return {session.invoke("plain", varied_bytes(0x200, 1)),
          session.invoke("stream", varied_bytes(0x200, 2)), session.invoke("idle", {})};
}

TEST(EmulatedTiming, DrawnTimingKeepsResultsAndReplaysFromItsSeed) {
  const auto app = program_app();
  Bench reference;  // the default timing: fixed latency, never busy
  const auto expected = run_everything(reference, app);
  ASSERT_TRUE(EmulatedDeviceInternal::faults(*reference.model).empty());
  // Three kinds of timing: both times drawn from wide ranges, a busy period far longer than the
  // latency, and answers without any latency followed by busy periods of up to 20000 µs.
  for (const char* options :
       {"seed=1,latency-us=0..900,busy-us=0..700", "seed=2,latency-us=50..60,busy-us=3000",
        "seed=3,latency-us=0,busy-us=1..20000"}) {
    Bench first(options);
    // Timing may change when something happens but not what is computed, so the outputs must equal
    // those of the reference run.
    EXPECT_EQ(run_everything(first, app), expected) << options;
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(EmulatedDeviceInternal::faults(*first.model).empty())
        << options << ": " << EmulatedDeviceInternal::faults(*first.model).front();
    // A second device with the same seed and the same host steps has to draw the same times, which
    // makes a failing run repeatable.
    Bench second(options);
    run_everything(second, app);
    EXPECT_EQ(EmulatedDeviceInternal::trace(*second.model),
              EmulatedDeviceInternal::trace(*first.model))
        << options;
    EXPECT_EQ(EmulatedDeviceInternal::trace_fingerprint(*second.model),
              EmulatedDeviceInternal::trace_fingerprint(*first.model));
    // Shows that the options took effect at all: a trace equal to the default one would make the
    // comparisons above meaningless.
    EXPECT_NE(EmulatedDeviceInternal::trace(*first.model),
              EmulatedDeviceInternal::trace(*reference.model))
        << options;
  }
  // Same ranges as the first set and only another seed, so a different fingerprint can come from
  // nothing but the drawn times.
  Bench other_seed("seed=9,latency-us=0..900,busy-us=0..700");
  run_everything(other_seed, app);
  Bench seed_one("seed=1,latency-us=0..900,busy-us=0..700");
  run_everything(seed_one, app);
  EXPECT_NE(EmulatedDeviceInternal::trace_fingerprint(*other_seed.model),
            EmulatedDeviceInternal::trace_fingerprint(*seed_one.model));
}

TEST(EmulatedTiming, BusyPeriodsHoldTheRegisterAfterTheHostSawTheAnswer) {
  const auto app = program_app();
  // With latency 0 the device answers inside the hand-over, and the store's read-back
  // reads the answer: that is no wait, so the wait after the hand-over still sees it.
  for (const char* options : {"latency-us=100,busy-us=5000", "latency-us=0,busy-us=5000"}) {
    LoadedBench bench(app, options);
    HostSession session(bench.device, app.host_exchange);
    session.start();
    // Stages the input of "plain" but hands nothing over yet; that is done by the acknowledgement
    // below, once the device is ready.
    HostSessionInternal::prepare(session, "plain", varied_bytes(0x200, 1));
    // Without this wait the acknowledgement could fall into a busy period, which the device
    // records as a fault.
    bench.device.wait_mark(REG_HSP_HOST_SYNC, 0, 10s);
    HostSessionInternal::acknowledge_device(session);
    const auto answered_by = bench.model->now();
    bench.device.wait_mark(REG_HSP_HOST_SYNC, 0, 10s);  // the answer, seen once
    // At most the latency of 100 µs may pass. Had the answer already been used up by the store's
    // read-back, this wait would last through the 5000 µs busy period instead.
    EXPECT_LE(bench.model->now() - answered_by, 100us) << options;
    // Once a wait has seen the answer 0, the register reads 2 until the busy period is over, so a
    // host has to wait a second time before its next step.
    EXPECT_EQ(bench.device.read_config(REG_HSP_HOST_SYNC), 2u) << options;  // busy from then on
    const auto busy_since = bench.model->now();
    bench.device.wait_mark(REG_HSP_HOST_SYNC, 0, 10s);
    // The clock is the model's own, so the bound is exact and does not depend on the speed of the
    // machine.
    EXPECT_GE(bench.model->now() - busy_since, 5000us) << options;
    EXPECT_TRUE(EmulatedDeviceInternal::faults(*bench.model).empty()) << options;
  }
}

// The host's side of a load, by hand: bootloader installed, transport attached.
struct HandLoad {
  HandLoad(Bench& bench, const mox_package::Application& app)
      : bench(bench), app(app), transport(HostBuffer::create(TRANSPORT_BUFFER_SIZE)) {
    // The tile count given here fixes how many batches the device expects, 64 tiles to each,
    // before it wants the sentinel.
    Loader(bench.device, mox_emulator::sample_bootloader_elf())
        .install_bootloader(app.tiles.size());
    // Every attachment needs its own set-up write directly before it; the device records a fault
    // otherwise.
    bench.device.write_config(REG_HOST_BUFFER_SETUP, HOST_BUFFER_SETUP_VALUE);
    bench.device.attach_buffer(TRANSPORT_BUFFER_INDEX, transport.data(), transport.size());
    guard.emplace(bench.device);
    // Building the guard redirects the exchange blocks; this call puts the primary ones back and
    // leaves the rest redirected, the state the device checks for at each batch.
    guard->restore_primary();
  }
  // Batch 0 written, fenced and handed over, rightly.
  void hand_over_first_batch() {
    write_batch(0);
    // The fence must come after the last write to the transport and before the mark, or the device
    // faults the hand-over.
    bench.device.fence();
    bench.device.set_mark(1);
  }
  void write_batch(std::uint64_t batch) {
    // Clears what the previous batch left, since the unused part of the header has to be zero.
    std::memset(transport.data(), 0, transport.size());
    std::uint64_t cursor = TRANSPORT_HEADER_BYTES;
    for (std::uint32_t i = 0; i < LOADER_BATCH_TILES; ++i) {
      // Tiles are taken in the app's order: entry 5 of batch 1 is app.tiles[69]. There is no range
      // check, so the app needs at least (batch + 1) * 64 tiles.
      const auto p = app.tiles[batch * LOADER_BATCH_TILES + i].physical_tile;
      auto image = app.tile_image(p);
      // Brings short images to the minimum size before framing, as the loading tests expect of
      // every tile image.
      image.resize(std::max<std::size_t>(image.size(), MIN_TILE_IMAGE_BYTES), 0);
      const auto framed = frame_tile(p, image);
      // The descriptor's two words, the byte offset of the first frame and the number of frames,
      // written together below.
      const std::uint32_t words[2] = {static_cast<std::uint32_t>(cursor),
                                      static_cast<std::uint32_t>(framed.size() / FRAME_BYTES)};
      std::memcpy(transport.data() + 8 * i, words, 8);
      std::memcpy(transport.data() + cursor, framed.data(), framed.size());
      cursor += framed.size();
    }
  }
  // Held by reference, as is the app, so both must outlive this object.
  Bench& bench;
  const mox_package::Application& app;
  HostBuffer transport;
  // Declared last and therefore destroyed first, while the transport still exists.
  std::optional<ExchangeBufferGuard> guard;
};

// One broken rule: the options set up the timing in which it can be broken, the host function runs
// on a correctly prepared HandLoad, and the fault is a part of the text the device must record.
struct LoaderViolation {
  const char* name;
  const char* options;
  std::function<void(HandLoad&)> host;
  const char* fault;
};

TEST(EmulatedProtocol, LoaderViolationsAreFaultsThatNeverAnswer) {
  const auto app = loadable_app(64);
  // A latency of 1000 µs leaves a gap between hand-over and answer in which the device owns the
  // transport. The rows that touch the mark, the memory or the attachment too early need that gap;
  // the fence rows are judged at the hand-over and use default timing.
  const LoaderViolation cases[] = {
      {"mark before the answer", "latency-us=1000",
       [](HandLoad& h) {
         h.write_batch(0);
         h.bench.device.fence();
         h.bench.device.set_mark(1);
         // No time was waited since the first mark, so the answer due after 1000 µs is still
         // outstanding.
         h.bench.device.set_mark(1);
       },
       "handed over before the device answered batch 0"},
      {"transport written after the hand-over", "latency-us=1000",
       [](HandLoad& h) {
         h.write_batch(0);
         h.bench.device.fence();
         h.bench.device.set_mark(1);
         // Flipping a bit guarantees a change whatever the byte was. Offset 20 is just behind the
         // 16-byte header of the first frame, inside its payload.
         h.transport.data()[TRANSPORT_HEADER_BYTES + 20] ^= 1;
       },
       "batch 0: host memory the device owns changed before"},
      {"no fence", "",
       [](HandLoad& h) {
         h.write_batch(0);
         h.bench.device.set_mark(1);
       },
       "batch 0: handed over without a memory fence after the host's writes"},
      {"a write after the fence", "",
       [](HandLoad& h) {
         h.write_batch(0);
         h.bench.device.fence();
         // The fence covers only the writes before it, so this single late byte makes the
         // hand-over as wrong as having no fence.
         h.transport.data()[0] ^= 1;
         h.bench.device.set_mark(1);
       },
       "batch 0: handed over without a memory fence after the host's writes"},
      {"detach while reading", "latency-us=1000",
       [](HandLoad& h) {
         h.write_batch(0);
         h.bench.device.fence();
         h.bench.device.set_mark(1);
         h.bench.device.detach_buffer(TRANSPORT_BUFFER_INDEX);
       },
       "batch 0: host buffer 0 detached while the device reads it"},
      {"sentinel while busy", "busy-us=500",
       [](HandLoad& h) {
         h.write_batch(0);
         h.bench.device.fence();
         h.bench.device.set_mark(1);
         // Sees the answer to batch 0, after which the device is busy for 500 µs. The sentinel is
         // then handed over without a second wait for that period to end.
         h.bench.device.wait_mark(REG_HSP_MARK, 0, 10s);
         std::memset(h.transport.data(), 0xff, h.transport.size());
         h.bench.device.fence();
         h.bench.device.set_mark(1);
       },
       "execute sentinel: handed over while the device is busy"},
  };
  for (const auto& c : cases) {
    Bench bench(c.options);
    HandLoad hand(bench, app);
    c.host(hand);
    // An unanswered step shows as a mark that keeps the host's 1 until the timeout. The full 10
    // seconds are waited, since giving up earlier would add a second fault.
    EXPECT_EQ(mox_test::error_text([&] { bench.device.wait_mark(REG_HSP_MARK, 0, 10s); }),
              "device timeout: HSP register 0x302c: expected 0, observed 1")
        << c.name;
    ASSERT_EQ(EmulatedDeviceInternal::faults(*bench.model).size(), 1u) << c.name;
    EXPECT_NE(EmulatedDeviceInternal::faults(*bench.model)[0].find(c.fault), std::string::npos)
        << c.name << ": " << EmulatedDeviceInternal::faults(*bench.model)[0];
  }
}

// The counterpart of the cases above: the same hand-made steps with latency and busy time both on,
// but with each wait in its place, so the faults there come from the broken rule and not from the
// set-up.
TEST(EmulatedProtocol, TheSameStepsInOrderAreAnswered) {
  const auto app = loadable_app(64);
  Bench bench("busy-us=500,latency-us=1000");
  HandLoad h(bench, app);
  h.write_batch(0);
  bench.device.fence();
  bench.device.set_mark(1);
  bench.device.wait_mark(REG_HSP_MARK, 0, 10s);
  // The sentinel is the whole transport filled with 0xff. It follows the only batch, as 64 tiles
  // make just one.
  std::memset(h.transport.data(), 0xff, h.transport.size());
  bench.device.fence();
  bench.device.wait_mark(REG_HSP_MARK, 0, 10s);  // the device is ready again
  bench.device.set_mark(1);
  bench.device.wait_mark(REG_HSP_MARK, 0, 10s);
  EXPECT_TRUE(EmulatedDeviceInternal::sentinel_received(*bench.model));
  EXPECT_TRUE(EmulatedDeviceInternal::faults(*bench.model).empty());
}

// Like LoaderViolation but for a running session. It carries no options, because all cases share
// one timing.
struct SessionViolation {
  const char* name;
  std::function<void(Bench&, HostSession&)> host;
  const char* fault;
};

TEST(EmulatedProtocol, SessionViolationsAreFaultsThatNeverAnswer) {
  const auto app = program_app();
  const auto input = varied_bytes(0x200, 4);
  // The session hands its storage out as const. The cast lets a case change a byte behind the
  // session's back, which is the very thing the device has to notice.
  const auto input_byte = [&](HostSession& session) {
    // The first input slice of "plain": page 1 at 0x200.
    return const_cast<std::uint8_t*>(HostSessionInternal::storage(session).data()) +
           HostSessionInternal::pages(session).at(1).offset + 0x200;
  };
  // A started session that stages "plain" and hands its phase 0 over, rightly.
  const auto hand_over_phase_0 = [&](Bench& bench, HostSession& session) {
    session.start();
    HostSessionInternal::prepare(session, "plain", input);
    // The device must have finished its busy period before the acknowledgement, or this correct
    // prelude would itself be a fault.
    bench.device.wait_mark(REG_HSP_HOST_SYNC, 0, 10s);
    HostSessionInternal::acknowledge_device(session);
  };
  const SessionViolation cases[] = {
      {"acknowledged before the device is ready",
       [](Bench& bench, HostSession& session) {
         // Takes the start apart by hand in order to leave out its wait: the mark goes out, the
         // pages are attached, and the acknowledgement follows while the device is still busy.
         bench.device.write_config(REG_HOST_BUFFER_SETUP, HOST_BUFFER_SETUP_VALUE);
         bench.device.set_mark(1);
         HostSessionInternal::attach(session);
         HostSessionInternal::acknowledge_device(session);
       },
       "session start acknowledgement: handed over while the device is busy"},
      {"input changed after the hand-over",
       [&](Bench& bench, HostSession& session) {
         hand_over_phase_0(bench, session);
         *input_byte(session) ^= 1;
       },
       "host memory the device owns changed before"},
      {"input written after the fence",
       [&](Bench& bench, HostSession& session) {
         session.start();
         // Staging the input also fences it, so the byte changed right after this lies behind the
         // fence, and the later hand-over is refused.
         HostSessionInternal::prepare(session, "plain", input);
         *input_byte(session) ^= 1;
         bench.device.wait_mark(REG_HSP_HOST_SYNC, 0, 10s);
         HostSessionInternal::acknowledge_device(session);
       },
       "handed over without a memory fence after the host's writes"},
      {"page detached while the device reads it",
       [&](Bench& bench, HostSession& session) {
         hand_over_phase_0(bench, session);
         // Page 1 holds the input of "plain", which the device is still reading during the 1000 µs
         // latency.
         bench.device.detach_buffer(1);
       },
       "host buffer 1 detached while the device reads it"},
      {"acknowledged twice",
       [&](Bench& bench, HostSession& session) {
         hand_over_phase_0(bench, session);
         // The first acknowledgement has not been answered yet, so this one comes too early.
         HostSessionInternal::acknowledge_device(session);
       },
       "handed over before the device answered"},
  };
  for (const auto& c : cases) {
    // The latency gives the cases a gap before the answer, and the busy time gives the first case
    // a device that is not ready.
    LoadedBench bench(app, "latency-us=1000,busy-us=400");
    HostSession session(bench.device, app.host_exchange);
    c.host(bench, session);
    // Session steps use register 0x3030, where the loader steps use 0x302c; an unanswered one
    // likewise keeps the host's 1.
    EXPECT_EQ(mox_test::error_text([&] { bench.device.wait_mark(REG_HSP_HOST_SYNC, 0, 10s); }),
              "device timeout: HSP register 0x3030: expected 0, observed 1")
        << c.name;
    ASSERT_EQ(EmulatedDeviceInternal::faults(*bench.model).size(), 1u) << c.name;
    EXPECT_NE(EmulatedDeviceInternal::faults(*bench.model)[0].find(c.fault), std::string::npos)
        << c.name << ": " << EmulatedDeviceInternal::faults(*bench.model)[0];
  }
}

TEST(EmulatedProtocol, IndicesLeftAttachedByAnEarlierProcessAreBusyUntilDetached) {
  auto app = program_app();
  // Index 1 appears twice, so four attachments are made for three different indices, and the
  // session must list all four.
  app.host_exchange.attach_order = {1, 2, 0, 1};  // a repeated index replaces its window
  // Indices 1 and 2 start out as taken. The load itself still works, because its transport uses
  // index 0.
  LoadedBench bench(app, "stale-attach=1/2");
  std::uint8_t byte = 0;
  // Does the set-up write each time, so that a refusal can come only from the index being taken.
  const auto attach = [&](std::uint32_t index) {
    bench.device.write_config(REG_HOST_BUFFER_SETUP, HOST_BUFFER_SETUP_VALUE);
    bench.device.attach_buffer(index, &byte, 1);
  };
  EXPECT_EQ(mox_test::error_text([&] { attach(2); }),
            "attach host buffer: Device or resource busy (os error 16)");
  // Frees index 2 alone; index 1 has to stay busy, as the next check shows.
  bench.device.detach_buffer(2);
  attach(2);
  EXPECT_EQ(mox_test::error_text([&] { attach(1); }),
            "attach host buffer: Device or resource busy (os error 16)");
  // The session detaches everything before it attaches.
  HostSession session(bench.device, app.host_exchange);
  session.start();
  EXPECT_EQ(HostSessionInternal::attached_pages(session).size(), 4u);
  const auto input = varied_bytes(0x200, 5);
  EXPECT_EQ(session.invoke("plain", input).size(), 0x180u);
  EXPECT_TRUE(EmulatedDeviceInternal::faults(*bench.model).empty());
}

TEST(EmulatedDevice, KeepsTraceImagesAndDigestsOnlyWhenAsked) {
  const auto app = loadable_app(64);
  // Built directly instead of through Bench, which asks the model to keep its trace and images.
  // The parsed defaults leave both off.
  auto quiet = std::make_shared<mox_emulator::EmulatedDevice>(mox_emulator::Options::parse(""));
  Device device = Device::open("emu:", quiet->node());
  // Needed before any load: starting the autoloader on a device that was not initialized is a
  // fault.
  device.initialize();
  Loader(device, mox_emulator::sample_bootloader_elf()).load(app, 0);
  EXPECT_TRUE(EmulatedDeviceInternal::faults(*quiet).empty());
  EXPECT_EQ(EmulatedDeviceInternal::batches_received(*quiet), 1u);
  EXPECT_TRUE(EmulatedDeviceInternal::trace(*quiet).empty());
  EXPECT_TRUE(EmulatedDeviceInternal::received_images(*quiet).empty());
  EXPECT_TRUE(EmulatedDeviceInternal::received_digests(*quiet).empty());
  // The fingerprint follows the same trace as a model that keeps it.
  Bench kept;
  Loader(kept.device, mox_emulator::sample_bootloader_elf()).load(app, 0);
  // Both models run the same steps with the same timing, so the fingerprints agree although only
  // one of them stored the trace.
  EXPECT_EQ(EmulatedDeviceInternal::trace_fingerprint(*kept.model),
            EmulatedDeviceInternal::trace_fingerprint(*quiet));
  // Received images are kept per physical tile, so 64 entries also mean that no tile was counted
  // twice.
  EXPECT_EQ(EmulatedDeviceInternal::received_images(*kept.model).size(), 64u);
  // Each digest is the hash of the payload the tile received.
  ASSERT_EQ(EmulatedDeviceInternal::received_digests(*kept.model).size(), 64u);
  for (const auto& [physical, image] : EmulatedDeviceInternal::received_images(*kept.model)) {
    EXPECT_EQ(EmulatedDeviceInternal::received_digests(*kept.model).at(physical),
              mox_emulator::Xxh3Stream::of(image.data(), image.size()))
        << physical;
  }
}

TEST(EmulatedDevice, OutputsThatCannotBeWrittenFailTheRun) {
  // On Linux /dev/full can be opened but refuses every write with error 28, which makes the
  // failing write repeatable without filling a disk.
  EXPECT_EQ(mox_test::error_text(
                [] { Device::open("emu:", mox_test::emulated_device("trace=/dev/full")->node()); }),
            "write device trace: No space left on device (os error 28)");
  const auto file = std::filesystem::path(testing::TempDir()) / "emulator-images-file";
  // An ordinary file now stands where the folder should be, so creating the folder has to fail.
  std::ofstream(file) << "x";
  const auto text = mox_test::error_text([&] { Bench bench("images=" + file.string()); });
  // rfind with position 0 tests for a prefix; the rest of the message depends on the path and the
  // system and is left open.
  EXPECT_EQ(text.rfind("create emulated tile image folder: ", 0), 0u) << text;
}

// The autoloader started on a 1 KiB bootloader transfer, as the loader's first step.
void start_bootloader_transfer(Device& device) {
  device.write_config(REG_AUTOLOADER_CONTROL, 0);
  // 256 words of 4 bytes are exactly the 1 << 10 bytes announced in the size register below.
  for (int w = 0; w < 256; ++w) device.write_config(REG_AUTOLOADER_DATA, 0);
  device.write_config(REG_AUTOLOADER_SIZE, 1 << 10 | 0x2000000);
  // This last store starts the transfer, so data and size must be written before it. The function
  // returns without waiting, which leaves the autoloader busy for the caller.
  device.write_config(REG_AUTOLOADER_CONTROL, 0x3f | 0x100100);
}

// Rules of the host's side that do not wait for a step: each case breaks one by
// hand, against a device that otherwise sees a correct host, and must leave exactly
// that fault.
TEST(EmulatedProtocol, EachHostRuleBrokenByHandIsAFault) {
  const auto app = loadable_app(64);
  // Here each case also says whether the bring-up has already been done; those that test the
  // bring-up itself need a device that has not been initialized.
  struct Case {
    const char* name;
    const char* options;
    bool initialize;
    std::function<void(Bench&)> host;
    const char* fault;
  };
  std::uint8_t byte = 0;
  const Case cases[] = {
      {"autoloader reprogrammed while busy", "latency-us=1000", true,
       [](Bench& bench) {
         // The transfer starts the autoloader; the next store does not wait for it.
         start_bootloader_transfer(bench.device);
         // Still within the 1000 µs the transfer takes. Waiting for the autoloader first would
         // make this store legal.
         bench.device.write_config(REG_AUTOLOADER_SIZE, 1 | 0x209c000);
       },
       "autoloader register 0x206c written while the autoloader is busy"},
      {"attach without the set-up write", "", true,
       [&](Bench& bench) { bench.device.attach_buffer(3, &byte, 1); },
       "attach host buffer 3 without the set-up write 0x800 before it"},
      {"one set-up write for two attachments", "", true,
       [&](Bench& bench) {
         // One set-up write is used up by one attachment, so index 3 is accepted and index 4 is
         // the one reported.
         bench.device.write_config(REG_HOST_BUFFER_SETUP, HOST_BUFFER_SETUP_VALUE);
         bench.device.attach_buffer(3, &byte, 1);
         bench.device.attach_buffer(4, &byte, 1);
       },
       "attach host buffer 4 without the set-up write"},
      {"a batch with the exchange blocks as they were", "", true,
       [&](Bench& bench) {
         HandLoad hand(bench, app);
         // Undoes the redirection completely, so block 8 has its normal value again when the batch
         // is handed over.
         hand.guard->restore_all();
         hand.write_batch(0);
         bench.device.fence();
         bench.device.set_mark(1);
       },
       "batch 0: exchange block 8 carries 0x20820a, not 0x7fffffa"},
      {"a batch with the CCSR loading bits set", "", true,
       [&](Bench& bench) {
         HandLoad hand(bench, app);
         // The value a finished load leaves in the register; while batches are being received its
         // loading bits have to be clear.
         bench.device.write_config(REG_CCSR, 0x30402);
         hand.write_batch(0);
         bench.device.fence();
         bench.device.set_mark(1);
       },
       "batch 0: CCSR 0x30402 has its loading bits set"},
      {"a session started with the exchange blocks redirected", "", true,
       [&](Bench& bench) {
         Loader(bench.device, mox_emulator::sample_bootloader_elf()).load(app, 3);
         // A new guard redirects all blocks, including block 0, which a session start needs at its
         // normal value 0x2.
         ExchangeBufferGuard guard(bench.device);
         bench.device.set_mark(1);
       },
       "session start: exchange block 0 carries 0x7fffffa, not 0x2"},
      {"a request before attach and set-ID", "", false,
       [](Bench& bench) {
         // A node taken straight from the model has not gone through Device::open, so attach and
         // set-ID have not been done when the request arrives.
         auto node = bench.model->node();
         node->request(request::STOP_MONITORING, 0);
       },
       "request 0xed22 where the bring-up expects 0xc008ed0a"},
      {"initialization out of order", "", false,
       [](Bench& bench) {
         MailboxMessage reset;
         // The reset comes directly after opening, where the device first expects 0xed22, the
         // request to stop monitoring.
         reset.words[0] = MCU_RESET_REQUEST;
         bench.device.mailbox(reset);
       },
       "request 0xc008ed1f where the bring-up expects 0xed22"},
      {"loading before initialization", "", false,
       [](Bench& bench) {
         Loader(bench.device, mox_emulator::sample_bootloader_elf()).install_bootloader(64);
       },
       "autoloader start before the device was initialized"},
      {"a window re-attached while the device reads it", "latency-us=1000", true,
       [&](Bench& bench) {
         HandLoad hand(bench, app);
         hand.hand_over_first_batch();
         bench.device.write_config(REG_HOST_BUFFER_SETUP, HOST_BUFFER_SETUP_VALUE);
         // Attaching an index again replaces its window, so the device treats this as a detach of
         // the one it is still reading.
         bench.device.attach_buffer(TRANSPORT_BUFFER_INDEX, hand.transport.data(), 4096);
       },
       "batch 0: host buffer 0 detached while the device reads it"},
      {"a mark wait given up early", "stuck-mark=0", true,
       [&](Bench& bench) {
         // The hand-over is correct and the mark is stuck by option, so the 5 second wait, half of
         // the 10 the device demands, is the only rule broken.
         HandLoad hand(bench, app);
         hand.hand_over_first_batch();
         (void)mox_test::error_text([&] { bench.device.wait_mark(REG_HSP_MARK, 0, 5s); });
         hand.guard.reset();
       },
       "register 0x302c: wait given up after 5000000 µs, before its 10000000 µs timeout"},
      {"an autoloader wait given up early", "autoloader-busy=1", true,
       [](Bench& bench) {
         // The autoloader stays busy by option, and waiting 1 second instead of the required 2
         // counts as giving up early.
         start_bootloader_transfer(bench.device);
         (void)mox_test::error_text([&] { bench.device.wait_autoloader(1s); });
       },
       "register 0x2068: wait given up after 1000000 µs, before its 2000000 µs timeout"},
      {"an autoloader wait that runs out", "autoloader-busy=1", true,
       [](Bench& bench) {
         // The same stuck autoloader, but the loader's own wait lasts its full time. The host gets
         // an error and has still kept the rules.
         Loader(bench.device, mox_emulator::sample_bootloader_elf()).install_bootloader(64);
       },
       ""},
      {"a wait that never asks whether the process was interrupted", "interrupt=SIGINT@3", true,
       [](Bench& bench) {
         // The signal arrives at the third poll. Reading and pausing by hand leaves out the
         // question whether the process was interrupted, and the device faults a pause taken with
         // the signal pending.
         for (int poll = 0; poll < 6; ++poll) {
           (void)bench.device.read_config(REG_HSP_HOST_SYNC);
           bench.model->pause(100us);
         }
       },
       "signal SIGINT pending while the host paused without asking whether it was interrupted"},
      {"a batch handed over with a signal pending that the host never asked about", "", true,
       [&](Bench& bench) {
         HandLoad hand(bench, app);
         hand.write_batch(0);
         bench.device.fence();
         bench.model->raise_signal("SIGTERM");
         // Written as a plain register store right after the signal is raised, so nothing in
         // between asks about it.
         bench.device.write_config(REG_HSP_MARK, 1);
       },
       "batch 0: handed over with signal SIGTERM pending, before the host asked about it"},
      {"the autoloader started with a signal pending", "", true,
       [](Bench& bench) {
         bench.model->raise_signal("SIGINT");
         start_bootloader_transfer(bench.device);
       },
       "autoloader start: handed over with signal SIGINT pending"},
      {"a mark handed over after the host was told of a signal", "", true,
       [](Bench& bench) {
         // The host asks here and is told through an exception, which is swallowed. Handing over a
         // mark afterwards is a different fault from not having asked.
         bench.model->raise_signal("SIGHUP");
         (void)mox_test::error_text([&] { bench.device.throw_if_interrupted(); });
         bench.device.write_config(REG_HSP_MARK, 1);
       },
       "session start: handed over after the host was told of signal SIGHUP"},
      {"a mark wait past its timeout", "stuck-mark=0", true,
       [&](Bench& bench) {
         // The opposite of giving up early: with 11 seconds the host polls on beyond the limit.
         // The fault comes just past 10 seconds and not at the end of the wait.
         HandLoad hand(bench, app);
         hand.hand_over_first_batch();
         (void)mox_test::error_text([&] { bench.device.wait_mark(REG_HSP_MARK, 0, 11s); });
       },
       "register 0x302c polled for 10000200 µs, past its 10000000 µs timeout"},
  };
  for (const auto& c : cases) {
    // Declared outside the block so that the model outlives the bench and its faults can be read
    // after the node has closed.
    std::shared_ptr<mox_emulator::EmulatedDevice> model;
    {
      // The process ends with its node closed: a wait it gave up is judged then too.
      Bench bench(c.options, c.initialize);
      model = bench.model;
      (void)mox_test::error_text([&] { c.host(bench); });
    }
    // A row without a fault text expects a device with no faults at all, whatever error the host
    // itself ran into.
    if (std::string_view(c.fault).empty()) {
      EXPECT_TRUE(EmulatedDeviceInternal::faults(*model).empty())
          << c.name << ": " << EmulatedDeviceInternal::faults(*model).front();
      continue;
    }
    // Exactly one fault: a case that broke a second rule by accident would fail here rather than
    // hide behind the expected text.
    ASSERT_EQ(EmulatedDeviceInternal::faults(*model).size(), 1u) << c.name;
    EXPECT_NE(EmulatedDeviceInternal::faults(*model)[0].find(c.fault), std::string::npos)
        << c.name << ": " << EmulatedDeviceInternal::faults(*model)[0];
  }
}

TEST(EmulatedProcesses, ClosingTheNodeReleasesWhatTheProcessAttached) {
  // A load killed mid-batch: its transport and the step reading it are released at
  // close, and a new process on the same device loads and runs from the start.
  const auto app = program_app();
  std::shared_ptr<mox_emulator::EmulatedDevice> model;
  // The first kill point, in steps of 50 node calls, that finds the transport attached.
  for (std::uint64_t calls = 50; calls < 20000 && !model; calls += 50) {
    auto candidate = mox_test::emulated_device("latency-us=1000");
    auto device = Device::open("emu:", candidate->node());
    device.initialize();
    Loader loader(device, mox_emulator::sample_bootloader_elf());
    // Set after initialize(), so the kill cannot fall into the bring-up. Each round uses a fresh
    // device and dies 50 calls later than the one before.
    candidate->kill_after(calls);
    EXPECT_THROW(loader.load(app, 0x21), mox_emulator::ProcessKilled) << calls;
    // Must be looked at while the device object is alive, because its end closes the node and
    // releases the attachments.
    if (!EmulatedDeviceInternal::attached(*candidate).empty())
      model = candidate;  // attached until the node closes
  }
  ASSERT_TRUE(model);
  // By now the loop body has ended and the node is closed, so the transport seen there must be
  // gone.
  EXPECT_TRUE(EmulatedDeviceInternal::attached(*model).empty());
  EXPECT_TRUE(EmulatedDeviceInternal::left_attached(*model).empty())
      << "a killed process leaves nothing on record";
  {
    // A second node on the same model plays the new process. It has to run the whole bring-up
    // again, since nothing of the killed one carries over.
    auto device = Device::open("emu:", model->node());
    device.initialize();
    Loader(device, mox_emulator::sample_bootloader_elf()).load(app, 0x21);
    HostSession session(device, app.host_exchange);
    session.start();
    EXPECT_EQ(session.invoke("plain", varied_bytes(0x200, 1)).size(), 0x180u);
  }
  EXPECT_TRUE(EmulatedDeviceInternal::faults(*model).empty())
      << EmulatedDeviceInternal::faults(*model).front();
  EXPECT_TRUE(EmulatedDeviceInternal::attached(*model).empty());
  // The killed process and the one that has just finished.
  EXPECT_EQ(EmulatedDeviceInternal::processes(*model), 2u);
  // A process that ends on its own with a buffer still attached is on record.
  std::uint8_t byte = 0;
  {
    auto device = Device::open("emu:", model->node());
    device.initialize();
    device.write_config(REG_HOST_BUFFER_SETUP, HOST_BUFFER_SETUP_VALUE);
    device.attach_buffer(5, &byte, 1);
  }
  // The buffer is released like that of a killed process; the difference is that ending normally
  // with an attachment puts its index on record.
  EXPECT_EQ(EmulatedDeviceInternal::left_attached(*model), (std::vector<std::uint32_t>{5}));
  EXPECT_TRUE(EmulatedDeviceInternal::attached(*model).empty());
}

}  // namespace
