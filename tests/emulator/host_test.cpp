/*
 * Runs whole host calls on an emulated device: the driver's loader loads an application, a
 * HostSession is started and invoked, and the output is compared with a separate computation. The
 * order matters: calls are added to the application first, embed_program then places the emulated
 * program in it, and LoadedBench loads the result. The failure tests count acknowledgements or
 * attach requests from the device's creation, so what session start does is part of those counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/host_session.hpp>
#include <mox_driver/loader.hpp>
#include <mox_emulator/bootloader_elf.hpp>
#include <mox_package/profile_report.hpp>

#include "device_fixture.hpp"
#include "emulated_app.hpp"
#include "emulated_device_internal.hpp"
#include "error_text.hpp"
#include "host_session_internal.hpp"

namespace {

using mox_emulator::EmulatedDeviceInternal;

using namespace mox_driver;
using mox_emulator_test::Bench;
using mox_emulator_test::loadable_app;
using mox_emulator_test::LoadedBench;
using mox_emulator_test::varied_bytes;
using mox_test::embed_program;
using Bytes = std::vector<std::uint8_t>;

// The documented function of an emulated call, written out independently.
Bytes expected_output(const Bench& bench, std::uint32_t command, const Bytes& input,
                      std::uint64_t length) {
  // Requires a loaded program that contains the command, and an input that is not empty, since its
  // size is the divisor below. The sum carries each input byte into the whole output, so a wrong
  // byte shows far beyond its own position. For a 0x200-byte input, output byte 300 is multiplier
  // * input[300] + addend + 49 + sum, cut to eight bits.
  const auto* call = EmulatedDeviceInternal::program(*bench.model)->find(command);
  std::uint32_t sum = 0;
  for (const auto b : input) sum += b;
  Bytes out(length);
  for (std::uint64_t i = 0; i < length; ++i) {
    out[i] = static_cast<std::uint8_t>(call->multiplier * input[i % input.size()] + call->addend +
                                       i % 251 + sum);
  }
  return out;
}

TEST(EmulatedHost, PlainCallComputesFromItsInput) {
  auto app = loadable_app();
  embed_program(app);
  LoadedBench bench(app);
  ASSERT_TRUE(EmulatedDeviceInternal::program(*bench.model));
  HostSession session(bench.device, app.host_exchange);
  session.start();
  const auto input = varied_bytes(0x200, 1);
  const auto output = session.invoke("plain", input);
  // The plain call lists the slice for the second half of the input first, yet the expectation
  // takes the input in file order: the slice offsets decide where bytes go, not their place in the
  // list.
  EXPECT_EQ(output, expected_output(bench, 5, input, 0x180));
  // Repeated calls compute again, from the new input.
  const auto second = varied_bytes(0x200, 2);
  EXPECT_EQ(session.invoke("plain", second), expected_output(bench, 5, second, 0x180));
  EXPECT_EQ(EmulatedDeviceInternal::calls_completed(*bench.model), 2u);
}

TEST(EmulatedHost, StreamingCallThroughSharedPages) {
  auto app = loadable_app();
  embed_program(app);
  LoadedBench bench(app);
  HostSession session(bench.device, app.host_exchange);
  session.start();
  const auto input = varied_bytes(0x200, 3);
  // 0x200 bytes in and 0x180 bytes out pass through the same 0x100 bytes of page 1, so the session
  // has to refill and drain that page in the right phases.
  EXPECT_EQ(session.invoke("stream", input), expected_output(bench, 6, input, 0x180));
  // A call without slices still runs its phases.
  EXPECT_TRUE(session.invoke("idle", {}).empty());
  EXPECT_EQ(EmulatedDeviceInternal::calls_completed(*bench.model), 2u);
}

// A host driven by hand through the streaming call's phases, copying input batch 1
// either at phase 2 (right) or already at phase 0 (wrong: it overwrites batch 0 in
// the shared page before the device consumed it).
Bytes run_stream_by_hand(LoadedBench& bench, const mox_package::Application& app,
                         const Bytes& input, bool early_second_batch) {
  const auto& x = app.host_exchange;
  HostSession session(bench.device, x);
  session.start();
  // Copies go straight into the session's own memory, hence the cast. Slice 2 takes its input from
  // 0x100 but lands at page offset 0, where slice 0 was.
  auto* arena = const_cast<std::uint8_t*>(HostSessionInternal::storage(session).data());
  const auto& call = x.calls[1];
  const auto page = [&](std::uint32_t index) {
    return arena + HostSessionInternal::pages(session).at(index).offset;
  };
  const auto copy_in = [&](std::size_t slice) {
    const auto& s = call.inputs[slice];
    std::memcpy(page(s.page) + s.page_offset, input.data() + s.file_offset, s.size);
  };
  HostSessionInternal::write_command(session, call);
  Bytes output(0x180);
  for (std::uint32_t p = 0; p < call.phases; ++p) {
    // On the first pass this covers a mark left by the session start; later passes find the
    // register already cleared by the wait that ends the loop.
    bench.device.wait_mark(REG_HSP_HOST_SYNC, 0, MARK_TIMEOUT);
    if (p == 0) {
      copy_in(0), copy_in(1);
      // The comma keeps both copies under the condition; as separate statements the second would
      // run in either case.
      if (early_second_batch) copy_in(2), copy_in(3);
    }
    if (p == 2 && !early_second_batch) copy_in(2), copy_in(3);
    // The first output batch has to be saved before the mark of phase 6 goes out, because the
    // second batch lands at the same offset. That one is fetched after the last acknowledgement.
    if (p == 6) std::memcpy(output.data(), page(1), 0xc0);
    bench.device.fence();
    bench.device.write_sync_mark(REG_HSP_HOST_SYNC, 1);
    bench.device.wait_mark(REG_HSP_HOST_SYNC, 0, MARK_TIMEOUT);
  }
  std::memcpy(output.data() + 0xc0, page(1), 0xc0);
  return output;
}

TEST(EmulatedHost, StreamingBatchCopiedInTheWrongPhaseGivesAWrongResult) {
  auto app = loadable_app();
  embed_program(app);
  const auto input = varied_bytes(0x200, 4);
  LoadedBench right(app);
  EXPECT_EQ(run_stream_by_hand(right, app, input, false), expected_output(right, 6, input, 0x180));
  LoadedBench wrong(app);
  // With the early copy the device finds input bytes 0x100 to 0x1ff where bytes 0 to 0xff should
  // be, so the result differs although no phase times out.
  EXPECT_NE(run_stream_by_hand(wrong, app, input, true), expected_output(wrong, 6, input, 0x180));
}

TEST(EmulatedHost, WithoutProgramCallsCompleteAndPoisonStays) {
  const auto app = loadable_app();
  LoadedBench bench(app);
  EXPECT_FALSE(EmulatedDeviceInternal::program(*bench.model));
  HostSession session(bench.device, app.host_exchange);
  session.start();
  // The phases are acknowledged but nothing writes the output, so the 0xa5 fill is what the call
  // returns.
  EXPECT_EQ(session.invoke("plain", varied_bytes(0x200, 5)), Bytes(0x180, 0xa5));
  EXPECT_EQ(EmulatedDeviceInternal::acknowledgements(*bench.model), 3u);  // start, then two phases
}

TEST(EmulatedHost, StuckSyncTimesOutTheNamedPhase) {
  auto app = loadable_app();
  embed_program(app);
  // Acknowledgements: 1 session start, 2..3 plain, 4..11 stream: the 6th is stream phase 2.
  LoadedBench bench(app, "stuck-sync=6");
  HostSession session(bench.device, app.host_exchange);
  session.start();
  session.invoke("plain", varied_bytes(0x200, 6));
  // The outer text names the call and its phase counted from 0: acknowledgements 4, 5 and 6 are
  // phases 0, 1 and 2. The inner text comes from the register wait that timed out.
  EXPECT_EQ(mox_test::error_text([&] { session.invoke("stream", varied_bytes(0x200, 7)); }),
            "device timeout: host call stream phase 2/8: device timeout: HSP register 0x3030: "
            "expected 0, observed 1");
}

TEST(EmulatedHost, RefusedPageAttachIsCountedAfterTheTransport) {
  const auto app = loadable_app();
  // Attach 1 is the transport; 2 and 3 are pages 1 and 2; the 4th (page 0) is refused.
  LoadedBench bench(app, "refuse-attach=4");
  HostSession session(bench.device, app.host_exchange);
  EXPECT_EQ(mox_test::error_text([&] { session.start(); }),
            "attach host buffer: Cannot allocate memory (os error 12)");
  // The failed start must have undone the three attachments made before the refusal.
  EXPECT_TRUE(EmulatedDeviceInternal::attached(*bench.model).empty());
}

TEST(EmulatedHost, ProfiledCallWritesCountersThatExtractIntoAProfile) {
  auto app = loadable_app();
  // Outputs: a 16-byte binding, then the cycle profile (3 steps on tiles 0 and 5,
  // none on tile 9's plan slice) laid out as the device output.
  app.outputs = {mox_test::binding("logits", {{0, 0x4d000, 0, 16}}),
                 mox_test::binding("profile.cycles", {{0, 0x4d100, 0, 16}, {5, 0x4d100, 16, 16}})};
  // Tile 5 is planned before tile 0, the reverse of the binding's order, so the checks on the
  // report show that it follows the plan.
  for (const std::uint32_t tile : {5u, 0u}) {
    std::vector<mox_package::ProfileStep> steps;
    for (std::uint32_t i = 0; i < 3; ++i) {
      mox_package::ProfileStep step;
      step.local_index = i;
      step.operation = "op" + std::to_string(i);
      steps.push_back(step);
    }
    app.profile_tiles.push_back(mox_package::TileProfilePlan{tile, steps});
  }
  mox_package::HostCall profiled;
  profiled.name = "profile";
  profiled.command = 9;
  profiled.phases = 3;
  profiled.inputs = {{1, 0, 0, 0x40}};
  profiled.input_batch_ends = {1};
  profiled.outputs = {{2, 0x100, 0, 48}};
  profiled.output_batch_ends = {1};
  app.host_exchange.calls.push_back(profiled);
  embed_program(app, "profile");
  LoadedBench bench(app);
  HostSession session(bench.device, app.host_exchange);
  session.start();
  const auto output = session.invoke("profile", varied_bytes(0x40, 8));
  const auto report = app.profile_report(output, 1500000000);
  ASSERT_EQ(report.tiles().size(), 2u);
  EXPECT_EQ(report.tiles()[0].physical_tile, 5u);
  EXPECT_EQ(report.tiles()[1].physical_tile, 0u);
  for (const auto& tile : report.tiles()) {
    ASSERT_EQ(tile.samples.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
      EXPECT_LT(tile.samples[i].start_cycle(), tile.samples[i].end_cycle());
      EXPECT_EQ(tile.samples[i].step().operation(), "op" + std::to_string(i));
    }
  }
  EXPECT_NE(report.tiles()[0].samples[0].start_cycle(), report.tiles()[1].samples[0].start_cycle());
  // The bytes before the profile binding are the call's computed output.
  const auto plain = expected_output(bench, 9, varied_bytes(0x40, 8), 48);
  // Of the 48 output bytes only the first 16 are compared, since the other 32 hold the counters,
  // 16 for each of the two tiles.
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 16, output.begin()));
}

}  // namespace
