// Host exchange sessions on the emulated device: the arena layout, attaching, the
// start handshake, call phases, streaming transfers and their failures.
#include <gtest/gtest.h>

#include <mox_base/little_endian.hpp>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/host_session.hpp>
#include <mox_driver/loader.hpp>
#include <mox_emulator/bootloader_elf.hpp>
#include <mox_emulator/program.hpp>

#include "device_fixture.hpp"
#include "emulated_device_internal.hpp"
#include "error_text.hpp"
#include "host_session_internal.hpp"
#include "log_recorder.hpp"

namespace {

using mox_emulator::EmulatedDeviceInternal;

using mox_driver::Device;
using mox_driver::DriverError;
using mox_driver::HostSession;
using mox_driver::HostSessionInternal;
using mox_package::HostExchange;
using mox_test::host_call;

using Bench = mox_test::DeviceBench;

// Page numbers are labels: list order decides where a page lies in the arena, and the separate
// attach order decides when, and whether, it is attached.
HostExchange pages_of(std::vector<mox_package::HostPage> pages, std::vector<std::uint32_t> order) {
  HostExchange exchange;
  exchange.pages = std::move(pages);
  exchange.attach_order = std::move(order);
  return exchange;
}

// Each page starts at the first multiple of the page size at or after the end of the one before.
// Page 3 fills 0 to 100, so page 1 starts at 4096, and 4096 + 5000 gives 9096 bytes: the end of
// the last page is not rounded up.
TEST(HostSessionLayout, PagesStartOnPageBoundariesInListOrder) {
  Bench bench;
  auto session =
      HostSessionInternal::with_page_size(bench.device, pages_of({{3, 100}, {1, 5000}}, {}), 4096);
  EXPECT_EQ(HostSessionInternal::pages(session).at(3).offset, 0u);
  EXPECT_EQ(HostSessionInternal::pages(session).at(3).size, 100u);
  EXPECT_EQ(HostSessionInternal::pages(session).at(1).offset, 4096u);
  EXPECT_EQ(HostSessionInternal::storage(session).size(), 9096u);

  // Both entries take arena space, though the map keeps one. The first covers 0 to 10, the second
  // starts at 4096, and 4096 + 20 makes 4116 bytes.
  auto duplicate =
      HostSessionInternal::with_page_size(bench.device, pages_of({{2, 10}, {2, 20}}, {}), 4096);
  EXPECT_EQ(HostSessionInternal::pages(duplicate).size(), 1u);
  EXPECT_EQ(HostSessionInternal::pages(duplicate).at(2).offset, 4096u);  // the later entry wins
  EXPECT_EQ(HostSessionInternal::storage(duplicate).size(), 4116u);

  auto empty = HostSessionInternal::with_page_size(bench.device, pages_of({}, {}), 4096);
  EXPECT_EQ(HostSessionInternal::storage(empty).size(), 1u);
  HostSession system(bench.device, pages_of({{0, 1}, {1, 1}}, {}));
  EXPECT_EQ(HostSessionInternal::pages(system).at(1).offset,
            static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
}

TEST(HostSessionLayout, RefusesBadPageSizesAndOverflow) {
  Bench bench;
  for (const long size : {0L, -4096L, 3000L}) {
    EXPECT_EQ(mox_test::error_text([&] {
                auto s = HostSessionInternal::with_page_size(bench.device, pages_of({}, {}), size);
              }),
              "invalid device data: invalid host page size");
  }
  // The rounding step overflows here: page 0 ends at 2^64 - 11, and the next multiple of 4096
  // would be 2^64, which wraps to 0. Unnoticed, page 1 would be placed on top of page 0.
  EXPECT_EQ(mox_test::error_text([&] {
              auto s = HostSessionInternal::with_page_size(
                  bench.device, pages_of({{0, ~std::uint64_t{0} - 10}, {1, 1}}, {}), 4096);
            }),
            "invalid device data: host page arena is too large");
  // Here the rounding succeeds and the addition overflows: page 1 starts at 4096 and is 2^64 -
  // 4096 bytes long, so its end would be 2^64, one more than the type holds.
  EXPECT_EQ(mox_test::error_text([&] {
              auto s = HostSessionInternal::with_page_size(
                  bench.device, pages_of({{0, 4096}, {1, ~std::uint64_t{0} - 4095}}, {}), 4096);
            }),
            "invalid device data: host page arena is too large");
}

TEST(HostSessionLayout, RefusesAPageTheDeviceCannotAttachBeforeTheArenaExists) {
  // Five GiB would be populated first if the arena came before the check.
  Bench bench;
  // The first size is 2^32, the smallest that does not fit in 32 bits. Page 1 is absent from the
  // attach order, so the check also covers listed pages that would not be attached.
  for (const std::uint64_t size : {std::uint64_t{0x100000000}, std::uint64_t{5} << 30}) {
    EXPECT_EQ(mox_test::error_text([&] {
                auto s = HostSessionInternal::with_page_size(
                    bench.device, pages_of({{0, 16}, {1, size}}, {0}), 4096);
              }),
              "invalid device data: host buffer too large");
  }
}

// Detaching mirrors attaching: order 1, 2, 0 comes back as 0, 2, 1. The session lives in an inner
// block so that its destructor has run before the detach list is read, while the bench and its
// device still exist.
TEST(HostSessionAttach, AttachesInOrderAndDetachesInReverseOnDestruction) {
  Bench bench;
  mox_test::LogRecorder log;
  {
    HostSession session(bench.device, pages_of({{0, 64}, {1, 64}, {2, 64}}, {1, 2, 0}));
    session.start();
    EXPECT_EQ(HostSessionInternal::attached_pages(session), (std::vector<std::uint32_t>{1, 2, 0}));
    ASSERT_EQ(EmulatedDeviceInternal::attached(*bench.emulator).size(), 3u);
    EXPECT_EQ(EmulatedDeviceInternal::attached(*bench.emulator).at(2).address,
              reinterpret_cast<std::uintptr_t>(HostSessionInternal::storage(session).data() +
                                               HostSessionInternal::pages(session).at(2).offset));
  }
  EXPECT_EQ(bench.detached(), (std::vector<std::uint64_t>{0, 2, 1}));
  EXPECT_TRUE(EmulatedDeviceInternal::attached(*bench.emulator).empty());
  EXPECT_EQ(
      log.messages(mox_log::Level::Info),
      (std::vector<std::string>{"starting host exchange session", "attaching host exchange pages",
                                "host exchange session started"}));
  // The start mark, the setup word before each attach, the acknowledgement.
  std::vector<std::string> writes;
  for (const auto& line : EmulatedDeviceInternal::trace(*bench.emulator)) {
    if (line.starts_with("store ")) writes.push_back(line);
  }
  // After the mark write to 0x302c come three 0x3044 writes, one per page, and the 0x3030 write
  // closes the list: the host acknowledges once the pages are attached, not before.
  EXPECT_EQ(writes, (std::vector<std::string>{"store 0x3044 0x800", "store 0x302c 0x1",
                                              "store 0x3044 0x800", "store 0x3044 0x800",
                                              "store 0x3044 0x800", "store 0x3030 0x1"}));
}

TEST(HostSessionAttach, StartingAgainAttachesEachPageOnceAndDetachesOnce) {
  Bench bench;
  {
    HostSession session(bench.device, pages_of({{0, 64}, {1, 64}, {2, 64}}, {1, 2, 0}));
    session.start();
    // If a second start attached the pages again, the list would read 1, 2, 0, 1, 2, 0 and the
    // destructor would detach each page twice.
    session.start();
    EXPECT_EQ(HostSessionInternal::attached_pages(session), (std::vector<std::uint32_t>{1, 2, 0}));
    // Attached: a call is looked up rather than refused.
    EXPECT_EQ(mox_test::error_text([&] { session.invoke("x", {}); }),
              "invalid device data: unknown host call x");
  }
  EXPECT_EQ(bench.detached(), (std::vector<std::uint64_t>{0, 2, 1}));
}

// Page 1 is attached, page 7 is not in the list and stops the loop, and page 0 is not reached. The
// session keeps page 1 on record for its destructor to detach, but calls are still refused as if
// nothing were attached.
TEST(HostSessionAttach, MissingPageLeavesEarlierPagesAttachedUntilDestruction) {
  Bench bench;
  {
    HostSession session(bench.device, pages_of({{0, 64}, {1, 64}}, {1, 7, 0}));
    EXPECT_EQ(mox_test::error_text([&] { HostSessionInternal::attach(session); }),
              "invalid device data: missing host page 7");
    EXPECT_EQ(HostSessionInternal::attached_pages(session), std::vector<std::uint32_t>{1});
    EXPECT_EQ(EmulatedDeviceInternal::attached(*bench.emulator).size(), 1u);
    EXPECT_EQ(mox_test::error_text([&] { session.invoke("any", {}); }),
              "invalid device data: host session not attached");
  }
  EXPECT_EQ(bench.detached(), std::vector<std::uint64_t>{1});
}

// The option makes the third attach fail, after pages 0 and 1 succeeded. The session is still
// alive when the checks run, so the detaching was done by attach itself and not by the destructor.
TEST(HostSessionAttach, RefusedAttachDetachesWhatWasAttachedLastFirst) {
  Bench bench("refuse-attach=3");
  HostSession session(bench.device, pages_of({{0, 64}, {1, 64}, {2, 64}}, {0, 1, 2}));
  EXPECT_EQ(mox_test::error_text([&] { HostSessionInternal::attach(session); }),
            "attach host buffer: Cannot allocate memory (os error 12)");
  EXPECT_EQ(bench.detached(), (std::vector<std::uint64_t>{1, 0}));
  EXPECT_TRUE(HostSessionInternal::attached_pages(session).empty());
  EXPECT_TRUE(EmulatedDeviceInternal::attached(*bench.emulator).empty());
}

// Pages 0 (command word at 8), 1 and 2; calls given per test.
HostExchange exchange_with(std::vector<mox_package::HostCall> calls) {
  // Page 0 is listed first and so starts at arena offset 0. The command word at offset 8 of that
  // page is therefore also at offset 8 of the whole arena, where tests read it directly.
  HostExchange exchange = pages_of({{0, 64}, {1, 256}, {2, 256}}, {0, 1, 2});
  exchange.command_page = 0;
  exchange.command_offset = 8;
  exchange.calls = std::move(calls);
  return exchange;
}

// The three refusals follow the order of the checks: whether the session is attached, then the
// name, then the input length.
TEST(HostSessionCalls, RefusesCallsBeforeStartAndUnknownNames) {
  Bench bench;
  HostSession session(bench.device, exchange_with({host_call("run", 1, 2, {}, {})}));
  EXPECT_EQ(mox_test::error_text([&] { session.invoke("run", {}); }),
            "invalid device data: host session not attached");
  session.start();
  EXPECT_EQ(mox_test::error_text([&] { session.invoke("walk", {}); }),
            "invalid device data: unknown host call walk");
  EXPECT_EQ(mox_test::error_text([&] {
              const std::uint8_t byte = 0;
              session.invoke("run", {&byte, 1});
            }),
            "invalid device data: run expects 0 bytes");
}

// With no program on the device, nothing overwrites what the host puts in the output slice
// beforehand. The slice carries output bytes 2 to 5 from offset 4 of page 2, so the output is 2 +
// 3 = 5 bytes long: two uncovered bytes read 0 and three covered ones read 0xa5.
TEST(HostSessionCalls, PlainCallWithoutAProgramReturnsThePoison) {
  Bench bench;
  HostSession session(bench.device,
                      exchange_with({host_call("run", 0x1234, 3, {{1, 0, 0, 4}}, {{2, 4, 2, 3}})}));
  session.start();
  const auto acks = EmulatedDeviceInternal::acknowledgements(*bench.emulator);
  mox_test::LogRecorder log;
  const std::vector<std::uint8_t> input = {1, 2, 3, 4};
  EXPECT_EQ(session.invoke("run", input), (std::vector<std::uint8_t>{0, 0, 0xa5, 0xa5, 0xa5}));
  EXPECT_EQ(EmulatedDeviceInternal::acknowledgements(*bench.emulator), acks + 3);
  const auto arena = HostSessionInternal::storage(session);
  EXPECT_EQ(mox_base::read_le32(arena, 8).value(), 0x1234u);  // the command word
  const auto input_page = arena.subspan(HostSessionInternal::pages(session).at(1).offset, 4);
  EXPECT_EQ(std::vector<std::uint8_t>(input_page.begin(), input_page.end()), input);
  EXPECT_EQ(
      log.messages(mox_log::Level::Info),
      (std::vector<std::string>{"invoking host exchange call", "host exchange call completed"}));
  ASSERT_NE(log.find("host exchange call completed"), nullptr);
  EXPECT_EQ(
      log.find("host exchange call completed")->fields,
      (std::vector<std::pair<std::string, std::string>>{{"call", "run"}, {"output_bytes", "5"}}));
}

TEST(HostSessionCalls, ZeroPhaseCallsAndRepeatedCallsNeedNoExtraHandshake) {
  Bench bench;
  HostSession session(bench.device, exchange_with({host_call("now", 2, 0, {}, {{2, 0, 0, 2}})}));
  session.start();
  const auto acks = EmulatedDeviceInternal::acknowledgements(*bench.emulator);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(session.invoke("now", {}), (std::vector<std::uint8_t>{0xa5, 0xa5}));
  }
  EXPECT_EQ(EmulatedDeviceInternal::acknowledgements(*bench.emulator), acks);
}

TEST(HostSessionCalls, StuckPhaseNamesTheCallAndPhase) {
  // Acknowledgements: the session start's is the first, then one per phase.
  Bench bench("stuck-sync=4");
  HostSession session(bench.device, exchange_with({host_call("c", 1, 4, {}, {})}));
  session.start();
  // Counting from 1, acknowledgement 1 belongs to start, 2 to phase 0, 3 to phase 1 and 4 to phase
  // 2. The third of four phases hangs, and the text says 2/4 because phases count from 0.
  EXPECT_EQ(mox_test::error_text([&] { session.invoke("c", {}); }),
            "device timeout: host call c phase 2/4: device timeout: HSP register 0x3030: "
            "expected 0, observed 1");
  // The next call waits for the register before its first hand-over: unchanged text.
  EXPECT_EQ(mox_test::error_text([&] { session.invoke("c", {}); }),
            "device timeout: HSP register 0x3030: expected 0, observed 1");
}

// Start waits for the first acknowledgement after attaching, so all three pages are attached when
// it fails. They stay on record, which leaves detaching them to the destructor.
TEST(HostSessionCalls, StuckStartIsReturnedUnchanged) {
  Bench bench("stuck-sync=1");
  HostSession session(bench.device, exchange_with({}));
  EXPECT_EQ(mox_test::error_text([&] { session.start(); }),
            "device timeout: HSP register 0x3030: expected 0, observed 1");
  EXPECT_EQ(HostSessionInternal::attached_pages(session).size(), 3u);
}

TEST(HostSessionCalls, OutputGapsBeyondTheBoundAreRefusedBeforeAnyHandOver) {
  // One 4-byte slice 4 GiB into the output, on the plain path and on the streaming one
  // (its input slices share page bytes).
  const std::uint64_t far = std::uint64_t{4} << 30;
  Bench bench;
  HostSession session(bench.device,
                      exchange_with({host_call("plain", 1, 2, {}, {{2, 0, far, 4}}),
                                     host_call("stream", 2, 4, {{1, 0, 0, 8}, {1, 4, 8, 8}},
                                               {{2, 0, far, 4}}, {2}, {1})}));
  session.start();
  const auto acks = EmulatedDeviceInternal::acknowledgements(*bench.emulator);
  const std::vector<std::uint8_t> input(16, 1);
  // The output ends at 2^32 + 4 = 4294967300 and the slice covers 4 bytes, which leaves 2^32
  // uncovered. Accepting the call would mean a 4 GiB result that carries 4 bytes of data.
  EXPECT_EQ(mox_test::error_text([&] { session.invoke("plain", {}); }),
            "invalid device data: host call plain output of 4294967300 bytes has 4294967296 "
            "bytes that no output slice covers; at most 1048576 are allowed");
  EXPECT_EQ(mox_test::error_text([&] { session.invoke("stream", input); }),
            "invalid device data: host call stream output of 4294967300 bytes has 4294967296 "
            "bytes that no output slice covers; at most 1048576 are allowed");
  EXPECT_EQ(EmulatedDeviceInternal::acknowledgements(*bench.emulator), acks);
  EXPECT_EQ(mox_base::read_le32(HostSessionInternal::storage(session), 8).value(), 0u)
      << "no command word written";
}

// A signal ends the call but not the session. The pages stay attached until the destructor runs at
// the end of the block and detaches them in reverse.
TEST(HostSessionCalls, APendingTerminationSignalEndsTheCallAndThePagesStayAttached) {
  Bench bench;
  {
    HostSession session(bench.device,
                        exchange_with({host_call("run", 1, 3, {{1, 0, 0, 4}}, {{2, 0, 0, 4}}),
                                       host_call("stream", 2, 4, {{1, 0, 0, 8}, {1, 4, 8, 8}},
                                                 {{1, 0, 0, 4}}, {2}, {1})}));
    session.start();
    const auto acks = EmulatedDeviceInternal::acknowledgements(*bench.emulator);
    // Raised once, and reporting it does not clear it: the streaming call below ends with the same
    // signal.
    bench.emulator->raise_signal("SIGTERM");
    EXPECT_EQ(mox_test::error_text([&] { session.invoke("run", std::vector<std::uint8_t>(4)); }),
              "interrupted by signal SIGTERM");
    EXPECT_EQ(
        mox_test::error_text([&] { session.invoke("stream", std::vector<std::uint8_t>(16)); }),
        "interrupted by signal SIGTERM");
    EXPECT_EQ(EmulatedDeviceInternal::acknowledgements(*bench.emulator), acks)
        << "nothing handed over";
    EXPECT_EQ(HostSessionInternal::attached_pages(session), (std::vector<std::uint32_t>{0, 1, 2}));
  }
  EXPECT_EQ(bench.detached(), (std::vector<std::uint64_t>{2, 1, 0}));
}

TEST(HostSessionCalls, ASignalDuringAPhaseWaitIsNoTimeoutOfThatPhase) {
  // The device never answers phase 0; the signal comes while the host polls for it.
  Bench bench("stuck-sync=2");
  HostSession session(bench.device,
                      exchange_with({host_call("stream", 2, 4, {{1, 0, 0, 8}, {1, 4, 8, 8}},
                                               {{1, 0, 0, 4}}, {2}, {1})}));
  session.start();
  int rounds = 0;
  // The text is the bare signal message, without the call and phase prefix that a timeout of the
  // phase would carry.
  EXPECT_EQ(mox_test::error_text([&] {
              // The callback runs once per polling round, which lets the test raise the signal in
              // the middle of the wait. The third round raises it and no fourth follows, so the
              // signal is checked between rounds.
              HostSessionInternal::invoke_streaming_deferred(
                  session, "stream", std::vector<std::uint8_t>(16), [&](Device&) {
                    if (++rounds == 3) bench.emulator->raise_signal("SIGINT");
                  });
            }),
            "interrupted by signal SIGINT");
  EXPECT_EQ(rounds, 3);
  EXPECT_LT(bench.emulator->now(), std::chrono::seconds(1)) << "no 10 s wait";
}

// A loaded application whose program computes the calls, on its own device.
struct Loaded {
  // The steps depend on each other: the calls go into the application before the program is
  // embedded, the loader then brings that program onto the device, and the session starts last, on
  // a device that is already loaded.
  explicit Loaded(std::vector<mox_package::HostCall> calls) {
    app = mox_test::loadable_application(64, 64);
    app.host_exchange = exchange_with(std::move(calls));
    mox_test::embed_program(app);
    mox_driver::Loader loader(bench.device, mox_emulator::sample_bootloader_elf());
    loader.load(app, 1);
    session = std::make_unique<HostSession>(bench.device, app.host_exchange);
    session->start();
  }
  std::vector<std::uint8_t> expected(std::size_t call,
                                     const std::vector<std::uint8_t>& input) const {
    return mox_emulator::call_output(
        EmulatedDeviceInternal::program(*bench.emulator)->calls.at(call), input);
  }
  // Members are destroyed in reverse order, so the session goes first and can detach its pages
  // while the bench's device still exists. Keep the bench declared ahead of it.
  Bench bench;
  mox_package::Application app;
  std::unique_ptr<HostSession> session;
};

// Steps of 3 modulo 256 do not repeat within 256 bytes, so a slice copied to the wrong place
// shows. For example, counting(64, 5) begins 5, 8, 11 and ends at 194.
std::vector<std::uint8_t> counting(std::size_t size, std::uint8_t from) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(from + i * 3);
  return bytes;
}

TEST(HostSessionStreaming, BatchesMoveInTheirOwnPhases) {
  // Input slices 0/1 and 2/3 share page 1 bytes 0..32; the output slice lies there too.
  const std::vector<mox_test::SliceSpec> inputs = {
      {1, 0, 0, 16}, {1, 16, 16, 16}, {1, 0, 32, 16}, {1, 16, 48, 16}};
  const std::vector<mox_test::SliceSpec> outputs = {{1, 0, 0, 24}};
  // Batch ends 2 and 4 split the input slices into 0 to 1 and 2 to 3. Both pairs use the same page
  // bytes, so input bytes 32 to 64 may be copied in only after the device has read the first pair.
  // The same batches run with six and with eight phases; plain has one slice each way, apart from
  // each other, and takes the ordinary path.
  Loaded loaded({host_call("six", 9, 6, inputs, outputs, {2, 4}, {1}),
                 host_call("eight", 10, 8, inputs, outputs, {2, 4}, {1}),
                 host_call("plain", 11, 2, {{2, 0, 0, 8}}, {{2, 8, 0, 8}})});
  const auto input = counting(64, 5);
  mox_test::LogRecorder log;
  EXPECT_EQ(loaded.session->invoke("six", input), loaded.expected(0, input));
  EXPECT_EQ(log.messages(mox_log::Level::Info),
            std::vector<std::string>{"invoking streaming host exchange call"});
  EXPECT_EQ(loaded.session->invoke("eight", input), loaded.expected(1, input));
  EXPECT_EQ(loaded.session->invoke("plain", counting(8, 1)), loaded.expected(2, counting(8, 1)));
  EXPECT_TRUE(EmulatedDeviceInternal::faults(*loaded.bench.emulator).empty());
}

TEST(HostSessionStreaming, CollectCapturesWhatNoPhaseCaptured) {
  const std::vector<mox_test::SliceSpec> inputs = {
      {1, 0, 0, 16}, {1, 16, 16, 16}, {1, 0, 32, 16}, {1, 16, 48, 16}};
  const std::vector<mox_test::SliceSpec> outputs = {{1, 0, 0, 24}};
  Loaded loaded({host_call("six", 9, 6, inputs, outputs, {2, 4}, {1}),
                 host_call("eight", 10, 8, inputs, outputs, {2, 4}, {1})});
  const auto input = counting(64, 5);
  auto* page = const_cast<std::uint8_t*>(HostSessionInternal::storage(*loaded.session).data()) +
               HostSessionInternal::pages(*loaded.session).at(1).offset;
  // Six phases: slice 0 is read by collect, after the last phase.
  auto six = HostSessionInternal::invoke_streaming_deferred(*loaded.session, "six", input);
  // Overwriting the 24 output bytes between the last phase and collect shows when they are read:
  // finding 0x77 in the result means that collect read them.
  std::fill(page, page + 24, 0x77);
  EXPECT_EQ(HostSessionInternal::collect(*loaded.session, six),
            std::vector<std::uint8_t>(24, 0x77));
  // Eight phases: slice 0 was captured at phase 6; collect adds nothing.
  auto eight = HostSessionInternal::invoke_streaming_deferred(*loaded.session, "eight", input);
  // The same overwrite has no effect now, because the program's answer was copied out during the
  // call. A second read in collect would replace it with 0x77.
  std::fill(page, page + 24, 0x77);
  EXPECT_EQ(HostSessionInternal::collect(*loaded.session, eight), loaded.expected(1, input));
}

// The callback throws in phase 0, so the call ends with its 24-byte output still unfilled. A
// buffer left in the session would be taken for the next call's. Even an invalid-data error from
// the callback is reported under the call and phase, as a timeout.
TEST(HostSessionStreaming, AFailedCallLeavesNothingForTheNextCollect) {
  const std::vector<mox_test::SliceSpec> inputs = {
      {1, 0, 0, 16}, {1, 16, 16, 16}, {1, 0, 32, 16}, {1, 16, 48, 16}};
  Loaded loaded({host_call("six", 9, 6, inputs, {{1, 0, 0, 24}}, {2, 4}, {1}),
                 host_call("plain", 11, 2, {{2, 0, 0, 8}}, {{2, 8, 0, 4}})});
  EXPECT_EQ(mox_test::error_text([&] {
              HostSessionInternal::invoke_streaming_deferred(
                  *loaded.session, "six", counting(64, 5),
                  [](Device&) { throw DriverError::invalid("stopped mid-way"); });
            }),
            "device timeout: host call six phase 0/6: invalid device data: stopped mid-way");
  // The next call's output is its own: 4 bytes from its slice, not the 24 of the
  // failed call's buffer.
  const auto& plain = loaded.app.host_exchange.calls[1];
  EXPECT_EQ(HostSessionInternal::collect(*loaded.session, plain).size(), 4u);
}

// The two input slices share page bytes 8 to 16, which makes this a streaming call. Two batches
// allow six phases, so seven are refused, and the unchanged acknowledgement count shows that no
// phase was begun first.
TEST(HostSessionStreaming, RefusesPhasesBeyondItsBatchesBeforeAnyHandOver) {
  const std::vector<mox_test::SliceSpec> inputs = {{1, 0, 0, 16}, {1, 8, 16, 16}};
  Loaded loaded({host_call("long", 3, 7, inputs, {}, {1, 2}, {})});
  const auto acks = EmulatedDeviceInternal::acknowledgements(*loaded.bench.emulator);
  EXPECT_EQ(mox_test::error_text([&] { loaded.session->invoke("long", counting(32, 0)); }),
            "invalid device data: host call long has 7 phases; its 2 input and 0 output batches "
            "allow at most 6");
  // The length is checked first: this call still has too many phases, but 31 bytes instead of 32
  // is what gets reported.
  EXPECT_EQ(mox_test::error_text([&] { loaded.session->invoke("long", counting(31, 0)); }),
            "invalid device data: long expects 32 bytes");
  EXPECT_EQ(EmulatedDeviceInternal::acknowledgements(*loaded.bench.emulator), acks);
}

}  // namespace
