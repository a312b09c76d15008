/*
 * Checks how Options::parse turns one comma-separated text into the settings of an emulated
 * device. A piece is either a bare flag or a name with a value, and pieces that are absent leave
 * their defaults. The tests go from those defaults over accepted values to refused ones, and hold
 * the request names against the driver's numbers in both directions. Refused text throws a
 * DriverError of kind Invalid whose message is compared in part.
 */
#include <gtest/gtest.h>

#include <mox_driver/driver_error.hpp>
#include <mox_driver/registers.hpp>
#include <mox_emulator/options.hpp>

namespace {

using mox_driver::DriverError;
using mox_emulator::NamedRequest;
using mox_emulator::Options;
using mox_emulator::StuckMark;

TEST(EmulatorOptions, EmptyTextGivesDefaults) {
  const auto o = Options::parse("");
  // A range with equal ends is a fixed time: every answer takes 300 µs, and the busy period of 0
  // to 0 means the device is never busy.
  EXPECT_EQ(o.latency_us, (mox_emulator::MicrosecondRange{300, 300}));
  EXPECT_EQ(o.busy_us, (mox_emulator::MicrosecondRange{0, 0}));
  EXPECT_EQ(o.seed, Options::kDefaultSeed);
  EXPECT_TRUE(o.stale_attach.empty());
  EXPECT_FALSE(o.keep_trace || o.keep_images);
  // Only the upper half of the reply is pinned here; the lower 16 bits may change without failing
  // this test.
  EXPECT_EQ(o.mailbox_reply >> 16, 0x4078u);
  EXPECT_TRUE(o.frame_check);
  EXPECT_FALSE(o.stuck_mark || o.autoloader_busy || o.refuse_attach || o.stuck_sync);
  EXPECT_TRUE(o.trace_path.empty() && o.images_dir.empty() && o.fail_requests.empty());
  EXPECT_FALSE(o.interrupt || o.real_signals);
}

TEST(EmulatorOptions, EveryOptionSetsItsField) {
  // Setting everything in one text also shows that the options do not disturb each other. The
  // values differ from the defaults, so an option that is parsed but not stored is noticed.
  const auto o = Options::parse(
      "latency-us=0,stuck-mark=3,mailbox-reply=0x12345678,autoloader-busy=2,refuse-attach=4,"
      "fail-request=notify-reset,fail-request=detach-all,no-frame-check,trace=/tmp/t.txt,"
      "images=out/img,stuck-sync=5,seed=77,busy-us=10..2000,stale-attach=2/7,"
      "interrupt=SIGHUP@12,real-signals");
  // A single number fills both ends of the range, so 0 becomes 0..0.
  EXPECT_EQ(o.latency_us, (mox_emulator::MicrosecondRange{0, 0}));
  EXPECT_EQ(o.busy_us, (mox_emulator::MicrosecondRange{10, 2000}));
  EXPECT_EQ(o.seed, 77u);
  // The list is separated by slashes because commas already separate the options.
  EXPECT_EQ(o.stale_attach, (std::vector<std::uint32_t>{2, 7}));
  // Equal ends are allowed; only a range that runs backwards, such as 9..3, is refused.
  EXPECT_EQ(Options::parse("latency-us=5..5").latency_us, (mox_emulator::MicrosecondRange{5, 5}));
  ASSERT_TRUE(o.stuck_mark);
  // A number selects the batch step and is kept as the batch index, while the words sentinel and
  // initial-sync select the other steps.
  EXPECT_EQ(o.stuck_mark->step, StuckMark::Step::Batch);
  EXPECT_EQ(o.stuck_mark->batch, 3u);
  EXPECT_EQ(o.mailbox_reply, 0x12345678u);
  EXPECT_EQ(o.autoloader_busy, 2u);
  EXPECT_EQ(o.refuse_attach, 4u);
  // A repeated fail-request adds to the list instead of replacing the earlier one, and the order
  // of the text is kept.
  EXPECT_EQ(o.fail_requests,
            (std::vector<NamedRequest>{NamedRequest::NotifyReset, NamedRequest::DetachAll}));
  EXPECT_FALSE(o.frame_check);
  EXPECT_EQ(o.trace_path, "/tmp/t.txt");
  EXPECT_EQ(o.images_dir, "out/img");
  EXPECT_EQ(o.stuck_sync, 5u);
  EXPECT_EQ(o.interrupt, (mox_emulator::DrawnSignal{"SIGHUP", 12}));
  EXPECT_TRUE(o.real_signals);
}

TEST(EmulatorOptions, ASignalCountsPollsVirtualTimeOrAnswers) {
  using Moment = mox_emulator::DrawnSignal::Moment;
  // The form behind the @ picks what is counted: a bare number counts polls, a trailing "us" gives
  // a virtual time, a leading "answer" counts answers. Without an @ the signal comes at the first
  // poll. Time 0 is valid, whereas counts start at 1.
  const std::pair<const char*, mox_emulator::DrawnSignal> cases[] = {
      {"interrupt=SIGINT", {"SIGINT", 1, Moment::Poll}},
      {"interrupt=SIGHUP@12", {"SIGHUP", 12, Moment::Poll}},
      {"interrupt=SIGTERM@2500us", {"SIGTERM", 2500, Moment::VirtualTime}},
      {"interrupt=SIGTERM@0us", {"SIGTERM", 0, Moment::VirtualTime}},
      {"interrupt=SIGINT@answer3", {"SIGINT", 3, Moment::Answer}},
  };
  for (const auto& [text, signal] : cases)
    EXPECT_EQ(Options::parse(text).interrupt, signal) << text;
}

// Pointers to members let one loop check each name against its own field and against all the
// others.
TEST(EmulatorOptions, SwarmRatesSetTheirFields) {
  using Rate = std::optional<std::uint64_t> Options::*;
  const std::pair<const char*, Rate> rates[] = {
      {"stuck-mark-rate", &Options::stuck_mark_rate},
      {"stuck-sync-rate", &Options::stuck_sync_rate},
      {"autoloader-busy-rate", &Options::autoloader_busy_rate},
      {"refuse-attach-rate", &Options::refuse_attach_rate},
      {"fail-request-rate", &Options::fail_request_rate},
      {"mailbox-reply-rate", &Options::mailbox_reply_rate},
  };
  for (const auto& [name, field] : rates) {
    const auto o = Options::parse(std::string(name) + "=7");
    EXPECT_EQ(o.*field, 7u) << name;
    for (const auto& [other, other_field] : rates) {
      // Skips the field that was just set; the other five must stay empty, which catches a name
      // wired to the wrong field.
      if (other_field != field) {
        EXPECT_FALSE(o.*other_field) << name << " set " << other;
      }
    }
    EXPECT_FALSE(Options::parse("").*field) << name;
    // A rate is one in N: 0 and text have no meaning.
    EXPECT_THROW(Options::parse(std::string(name) + "=0"), DriverError) << name;
    EXPECT_THROW(Options::parse(std::string(name) + "=x"), DriverError) << name;
  }
}

TEST(EmulatorOptions, StuckMarkSteps) {
  EXPECT_EQ(Options::parse("stuck-mark=sentinel").stuck_mark->step, StuckMark::Step::Sentinel);
  EXPECT_EQ(Options::parse("stuck-mark=initial-sync").stuck_mark->step,
            StuckMark::Step::InitialSync);
  // Batches are counted from 0, so 0 is a real batch here, unlike in the counting options, where 0
  // is refused.
  EXPECT_EQ(Options::parse("stuck-mark=0").stuck_mark->batch, 0u);
}

TEST(EmulatorOptions, RequestNamesMapToTheirNumbers) {
  namespace rq = mox_driver::request;
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"attach", rq::ATTACH},
      {"set-id", rq::SET_ID},
      {"mailbox", rq::MAILBOX},
      {"stop-monitoring", rq::STOP_MONITORING},
      {"start-monitoring", rq::START_MONITORING},
      {"accumulate-errors", rq::ACCUMULATE_ERRORS},
      {"notify-reset", rq::NOTIFY_RESET},
      {"set-secondary-id", rq::SET_SECONDARY_ID},
      {"detach-all", rq::DETACH_ALL_HOST_BUFFERS},
  };
  for (const auto& [name, number] : cases) {
    const auto o = Options::parse(std::string("fail-request=") + name);
    ASSERT_EQ(o.fail_requests.size(), 1u) << name;
    EXPECT_EQ(mox_emulator::request_number(o.fail_requests[0]), number) << name;
    // The way back from number to name must give the same text, so the two mappings cannot drift
    // apart.
    EXPECT_EQ(mox_emulator::request_name(number), name);
  }
  // Attaching a host buffer has no name here and so cannot be chosen with fail-request;
  // refuse-attach covers that request.
  EXPECT_EQ(mox_emulator::request_name(rq::ATTACH_HOST_BUFFER), std::nullopt);
}

TEST(EmulatorOptions, BadOptionsNameTheOption) {
  // The texts are parts of the expected message, so some stop before the quoted value. Several sit
  // just past a limit: 0x100000000 is one more than 32 bits hold, and 1000000000001 is one above
  // the longest time. Speed is refused as unknown with or without a value, so the name is judged
  // before the value.
  const std::pair<const char*, const char*> cases[] = {
      {"speed=3", "unknown emulator option speed"},
      {"latency-us=ten", "emulator option latency-us has an invalid value \"ten\""},
      {"latency-us=-1", "emulator option latency-us has an invalid value \"-1\""},
      {"latency-us=", "emulator option latency-us needs a value"},
      {"stuck-mark", "emulator option stuck-mark needs a value"},
      {"stuck-mark=last", "emulator option stuck-mark has an invalid value \"last\""},
      {"mailbox-reply=40780000", "emulator option mailbox-reply has an invalid value"},
      {"mailbox-reply=0x100000000", "emulator option mailbox-reply has an invalid value"},
      {"autoloader-busy=0", "emulator option autoloader-busy has an invalid value \"0\""},
      {"refuse-attach=0", "emulator option refuse-attach has an invalid value \"0\""},
      {"stuck-sync=0", "emulator option stuck-sync has an invalid value \"0\""},
      {"fail-request=attach-host-buffer",
       "emulator option fail-request has an invalid value \"attach-host-buffer\""},
      {"no-frame-check=1", "emulator option no-frame-check takes no value"},
      {"latency-us=5,,trace=x", "empty emulator option"},
      {"latency-us=5,", "empty emulator option"},
      {"trace", "emulator option trace needs a value"},
      {"speed", "unknown emulator option speed"},
      {"=", "emulator option without a name"},
      {"=3", "emulator option without a name"},
      {"latency-us=9..3", "emulator option latency-us has an invalid value \"9..3\""},
      {"busy-us=1..", "emulator option busy-us has an invalid value \"1..\""},
      {"latency-us=18446744073709551615",
       "emulator option latency-us has an invalid value \"18446744073709551615\": at most "
       "1000000000000 microseconds"},
      {"busy-us=0..1000000000001", "emulator option busy-us has an invalid value"},
      {"seed=x", "emulator option seed has an invalid value \"x\""},
      {"interrupt=SIGKILL@3", "emulator option interrupt has an invalid value \"SIGKILL@3\""},
      {"interrupt=SIGINT@0", "emulator option interrupt has an invalid value \"SIGINT@0\""},
      {"interrupt=SIGINT@", "emulator option interrupt has an invalid value \"SIGINT@\""},
      {"interrupt=SIGINT@answer0", "emulator option interrupt has an invalid value"},
      {"interrupt=SIGINT@answer", "emulator option interrupt has an invalid value"},
      {"interrupt=SIGINT@us", "emulator option interrupt has an invalid value"},
      {"interrupt=SIGINT@1000000000001us", "emulator option interrupt has an invalid value"},
      {"real-signals=1", "emulator option real-signals takes no value"},
      {"stale-attach=1//2", "emulator option stale-attach has an invalid value \"1//2\""},
  };
  for (const auto& [text, message] : cases) {
    try {
      Options::parse(text);
      // Records the failure and goes on, so one run shows every text that was wrongly accepted.
      ADD_FAILURE() << text << " was accepted";
    } catch (const DriverError& error) {
      EXPECT_EQ(error.kind(), DriverError::Kind::Invalid) << text;
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos)
          << text << ": " << error.what();
    }
  }
}

}  // namespace
