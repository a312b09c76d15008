// The Trace Event Format writer: fixed-point times, nesting of exchange activities,
// and the events of a report.
#include "trace_events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "profile_builder.hpp"

namespace {

using mox_package::ProfileExchangeActivityKind;
using mox_stack::ActivitySpan;
using mox_stack::TraceClock;
using mox_test::ProfileBuilder;

// Checks the trace writer in three layers. TraceClock turns cycles into whole units of a binary
// fraction of a microsecond and prints them as decimals; nested_activity_spans reshapes exchange
// activities so that they nest; write_trace_events combines both into JSON text for a whole
// report. The first two are tested from tables of cases. For the third, ProfileBuilder makes the
// report, trace_of joins the pieces passed to the callback, and events_with picks the parsed
// events of one ph value.
constexpr auto kSend = ProfileExchangeActivityKind::Send;
constexpr auto kReceive = ProfileExchangeActivityKind::Receive;

// Takes units that are already rounded, so a test can also print the difference between two times.
std::string time_text_units(const TraceClock& clock, std::uint64_t units) {
  std::string text;
  clock.append(text, units);
  return text;
}

std::string time_text(const TraceClock& clock, std::uint64_t cycles) {
  // Rounding happens in units(); append() then prints that number of units exactly.
  return time_text_units(clock, clock.units(cycles));
}

struct ClockCase {
  std::uint64_t clock_hz;
  // The unit is 1/2^fraction_bits us, with just enough bits that it is no longer than a cycle. At
  // 1.5 GHz there are 1500 cycles in a microsecond, so 2^10 is too few and 2^11 is used.
  unsigned fraction_bits;
  std::uint64_t cycles;
  std::string text;
};

class TraceClockTest : public testing::TestWithParam<ClockCase> {};

TEST_P(TraceClockTest, WritesMicrosecondsInTheFractionBitsTheClockNeeds) {
  const auto& c = GetParam();
  const TraceClock clock(c.clock_hz);
  EXPECT_EQ(clock.fraction_bits(), c.fraction_bits);
  EXPECT_EQ(time_text(clock, c.cycles), c.text);
}

// Values that are multiples of a power of two and fit in the 53 bits of a double add up without
// rounding. Decimal fractions such as 0.1 would not, and an event could then seem to end after its
// parent.
TEST_P(TraceClockTest, TimesReadBackExactlySoStartPlusDurationIsTheEnd) {
  const TraceClock clock(GetParam().clock_hz);
  const auto value = [&clock](std::uint64_t units) {
    return std::stod(time_text_units(clock, units));
  };
  // The second start is 7 below 2^32, so the lengths carry the end past the 32-bit range.
  for (const std::uint64_t start : {std::uint64_t{12345}, (std::uint64_t{1} << 32) - 7}) {
    for (std::uint64_t length = 1; length < 200; ++length) {
      const std::uint64_t ts = clock.units(start);
      const std::uint64_t end = clock.units(start + length);
      // The duration is the difference of two rounded times, not a rounded length. At 1.5 GHz
      // cycles 32 and 72 are units 44 and 98, a duration of 54; the 40 cycles rounded alone would
      // give 55 and end at 99.
      ASSERT_EQ(value(ts) + value(end - ts), value(end)) << start << "+" << length;
    }
  }
}

// Since a unit is never longer than a cycle, neighbouring cycles are at least one unit apart
// before rounding and cannot round to the same number.
TEST_P(TraceClockTest, KeepsSingleCyclesApartAndInOrder) {
  const TraceClock clock(GetParam().clock_hz);
  for (std::uint64_t base : {std::uint64_t{0}, std::uint64_t{1} << 20, std::uint64_t{1} << 33}) {
    for (std::uint64_t cycles = base; cycles < base + 2000; ++cycles) {
      ASSERT_LT(clock.units(cycles), clock.units(cycles + 1)) << cycles;
    }
  }
}

// One hertz above 1 MHz already needs a fraction bit: 7 cycles are then 13.999986 half
// microseconds, which rounds to 14 and prints as 7.
INSTANTIATE_TEST_SUITE_P(
    Clocks, TraceClockTest,
    testing::Values(ClockCase{1, 0, 3, "3000000"},  // a cycle is a second
                    ClockCase{1000000, 0, 7, "7"}, ClockCase{1000001, 1, 7, "7"},
                    ClockCase{1000000000, 10, 1234567, "1234.5673828125"},
                    ClockCase{1500000000, 11, 1, "0.00048828125"},  // 1/2048 for 0.000667
                    ClockCase{1500000000, 11, 3, "0.001953125"},
                    ClockCase{1500000000, 11, 1500000000, "1000000"},
                    ClockCase{100000000000000000, 37, 1,
                              "0.0000000000072759576141834259033203125"}));

// The duration is the length of the sample, and activities and spans are counted in cycles from
// its start. The name becomes part of the test's name, so it has to be unique and made of letters
// and digits.
struct NestingCase {
  std::string name;
  std::vector<mox_package::ProfileExchangeActivity> activities;
  std::uint32_t duration;
  std::vector<ActivitySpan> spans;
};

class NestedActivitySpansTest : public testing::TestWithParam<NestingCase> {};

TEST_P(NestedActivitySpansTest, Spans) {
  const auto& c = GetParam();
  // The comparison includes the order. Where a send and a receive start together the send comes
  // first, as the outer of the two.
  EXPECT_EQ(mox_stack::nested_activity_spans(c.activities, c.duration), c.spans);
}

// Sends stay whole and receives are cut at their edges. In the first case the receive [300, 1100)
// crosses the end of one send at 520 and the start of another at 900, so it becomes [300, 520),
// [520, 900) and [900, 1100). Activities of one kind that overlap or touch are merged first,
// whatever their order: [5, 15), [0, 10) and [15, 20) give [0, 20). Spans are cut at the sample's
// end, and those left with no length are dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, NestedActivitySpansTest,
    testing::Values(
        NestingCase{"ReceiveCutAtSendBoundaries",
                    {{kSend, 0, 520}, {kReceive, 300, 1100}, {kSend, 900, 1150}},
                    2000,
                    {{kSend, 0, 520},
                     {kReceive, 300, 520},
                     {kReceive, 520, 900},
                     {kSend, 900, 1150},
                     {kReceive, 900, 1100}}},
        NestingCase{"ReceiveAroundASend",
                    {{kReceive, 0, 100}, {kSend, 20, 40}},
                    100,
                    {{kReceive, 0, 20}, {kSend, 20, 40}, {kReceive, 20, 40}, {kReceive, 40, 100}}},
        NestingCase{"CutToTheSample",
                    {{kSend, 0, 500}, {kReceive, 300, 900}, {kSend, 450, 460}},
                    400,
                    {{kSend, 0, 400}, {kReceive, 300, 400}}},
        NestingCase{"OneKindMerged",
                    {{kSend, 5, 15}, {kSend, 0, 10}, {kSend, 15, 20}, {kReceive, 30, 40}},
                    100,
                    {{kSend, 0, 20}, {kReceive, 30, 40}}},
        NestingCase{"EmptyAndReversedDropped",
                    {{kSend, 5, 5}, {kReceive, 9, 3}, {kReceive, 200, 300}},
                    100,
                    {}}),
    [](const auto& info) { return info.param.name; });

// Both pointers may be null. The piece counter is only added to, so the caller sets it to zero,
// and it keeps its value if the writer throws.
std::string trace_of(const mox_package::ProfileReport& report, mox_stack::TraceCounts* counts,
                     std::size_t* pieces = nullptr) {
  std::string text;
  const auto result = mox_stack::write_trace_events(report, [&](std::string_view piece) {
    // The piece is copied during the call, since a string_view does not own its text.
    text.append(piece);
    if (pieces != nullptr) ++*pieces;
  });
  if (counts != nullptr) *counts = result;
  return text;
}

// Reading a key from a const json value requires the key to exist, so each event must have a ph.
// The matches keep the order of the trace.
std::vector<nlohmann::json> events_with(const nlohmann::json& trace, const std::string& ph) {
  std::vector<nlohmann::json> result;
  for (const auto& event : trace["traceEvents"]) {
    if (event["ph"] == ph) result.push_back(event);
  }
  return result;
}

TEST(WriteTraceEvents, OneThreadPerTileSortedAndNamed) {
  auto unnamed = mox_test::compute_step("k");
  unnamed.operation = "";
  // Tile 9 comes before tile 2 and appears twice, and tile 4 has no samples but is still counted
  // and named. The earliest start, 10, becomes time 0.
  const auto report = ProfileBuilder(1000000)
                          .tile(9)
                          .sample(mox_test::compute_step("k"), 10, 20)
                          .tile(2)
                          .sample(unnamed, 15, 16)
                          .tile(9)  // a tile listed twice is one thread
                          .tile(4)
                          .build();
  mox_stack::TraceCounts counts;
  const auto trace = nlohmann::json::parse(trace_of(report, &counts));
  EXPECT_EQ(counts.tiles, 3U);
  EXPECT_EQ(counts.events, 2U);
  EXPECT_EQ(trace["displayTimeUnit"], "ns");
  // Each entry joins name, tid and args in one string, with "-" where there is no tid, so the
  // check below covers the order as well: the process first, then the tiles in ascending order.
  std::vector<std::string> metadata;
  for (const auto& event : events_with(trace, "M")) {
    EXPECT_EQ(event["pid"], 1);
    metadata.push_back(event["name"].get<std::string>() + " " +
                       (event.contains("tid") ? event["tid"].dump() : "-") + " " +
                       event["args"].dump());
  }
  EXPECT_THAT(metadata,
              testing::ElementsAre(
                  R"(process_name - {"name":"MOX device"})", R"(thread_name 2 {"name":"tile 2"})",
                  R"(thread_sort_index 2 {"sort_index":2})", R"(thread_name 4 {"name":"tile 4"})",
                  R"(thread_sort_index 4 {"sort_index":4})", R"(thread_name 9 {"name":"tile 9"})",
                  R"(thread_sort_index 9 {"sort_index":9})"));
  const auto samples = events_with(trace, "X");
  ASSERT_EQ(samples.size(), 2U);
  // Samples keep the order of the report, unlike the sorted thread names, so tile 2 comes second
  // here.
  EXPECT_EQ(samples[1]["name"], "compute");  // the kind stands in for an empty operation
  EXPECT_EQ(samples[1]["tid"], 2);
  EXPECT_EQ(samples[1]["ts"], 5);  // after the cycle origin, 10
}

TEST(WriteTraceEvents, SampleEventCarriesItsStepAndNestedActivities) {
  auto exchange = mox_test::exchange_step(3, 150, {{kSend, 0, 40}, {kReceive, 20, 60}}, 2);
  // The quotes in the name have to be escaped in the JSON text.
  exchange.operation = "layer/\"exchange\"";
  exchange.kernel = "xk";
  // Two entries share a name. They are written as an array of name and value pairs, because a JSON
  // object with the same key twice would lose one when parsed.
  exchange.metadata = {{"bytes", "4096"}, {"bytes", "8"}};
  // Counters wrap between the tiles' first samples: the origin is 2^32 - 16.
  const auto report = ProfileBuilder(1500000000)
                          .tile(0)
                          .sample(mox_test::compute_step("k"), 0xFFFFFFF0u, 0xFFFFFFF8u)
                          .tile(1)
                          .sample(exchange, 16, 116)
                          .build();
  mox_stack::TraceCounts counts;
  const std::string text = trace_of(report, &counts);
  EXPECT_EQ(counts.events, 5U);  // two samples, send [0,40), receive [20,40) and [40,60)
  // The raw text is compared because parsing would lose the order of the keys and the spelling of
  // the numbers. The sample runs from 32 to 132 cycles after the origin, units 44 to 180: ts is
  // 44/2048 and dur 136/2048.
  EXPECT_THAT(text,
              testing::HasSubstr(
                  R"({"ph":"X","name":"layer/\"exchange\"","cat":"exchange","pid":1,"tid":1,)"
                  R"("ts":0.021484375,"dur":0.06640625,"args":{"kernel":"xk","phase":3,"epoch":2,)"
                  R"("metadata":[{"name":"bytes","value":"4096"},{"name":"bytes","value":"8"}],)"
                  R"("exchangeEventCycles":150}})"));
  const auto trace = nlohmann::json::parse(text);
  std::vector<std::string> nested;
  for (const auto& event : events_with(trace, "X")) {
    // The sample and its activities share the exchange category, so the sample itself is skipped
    // by its name.
    if (event["cat"] != "exchange" || event["name"] == "layer/\"exchange\"") continue;
    EXPECT_FALSE(event.contains("args"));
    nested.push_back(event["name"].get<std::string>() + " " + event["ts"].dump() + " " +
                     event["dur"].dump());
  }
  // 32 + 0, 20, 40 cycles at 1.5 GHz in units of 1/2048 us: 44, 71, 98; ends 98, 98, 126.
  EXPECT_THAT(nested, testing::ElementsAre("send 0.021484375 0.0263671875",
                                           "receive 0.03466796875 0.01318359375",
                                           "receive 0.0478515625 0.013671875"));
}

TEST(WriteTraceEvents, ActivitiesOfOneStepAreCutToEachOfItsSamples) {
  const auto exchange =
      mox_test::exchange_step(1, 100, {{kSend, 0, 40}, {kReceive, 20, 60}, {kSend, 50, 70}});
  // One step is used by samples of 100, 30 and 20 cycles. Spans worked out for the first cannot
  // serve the others: its send of 40 cycles would run past the end of a sample of 30. In the last
  // sample the receive would start at 20, just where the sample ends, so it is left out.
  const auto report = ProfileBuilder(1000000)
                          .tile(0)
                          .sample(exchange, 0, 100)
                          .sample(exchange, 100, 130)
                          .sample(exchange, 200, 220)
                          .build();
  std::vector<std::string> nested;
  for (const auto& event : events_with(nlohmann::json::parse(trace_of(report, nullptr)), "X")) {
    if (event["name"] == "send" || event["name"] == "receive") {
      nested.push_back(event["name"].get<std::string>() + " " + event["ts"].dump() + " " +
                       event["dur"].dump());
    }
  }
  EXPECT_THAT(nested,
              testing::ElementsAre(
                  // the whole: sends [0,40) [50,70), receive [20,40) [40,50) [50,60)
                  "send 0 40", "receive 20 20", "receive 40 10", "send 50 20", "receive 50 10",
                  // cut to 30 cycles
                  "send 100 30", "receive 120 10",
                  // cut to 20 cycles
                  "send 200 20"));
}

// Steps that share their texts but not their activities, or the other way round, and
// texts that lie in equal words (NUL bytes inside them): a step's text and spans are
// reused only where they are its own, wherever the steps lie.
TEST(WriteTraceEvents, IsTheSameWhereverTheStepsLie) {
  using namespace std::string_literals;
  ProfileBuilder builder(1000000);
  for (std::uint32_t tile = 0; tile < 3; ++tile) {
    builder.tile(tile);
    for (std::uint32_t i = 0; i < 4; ++i) {
      // Samples 0 and 2 share their texts but have sends ending at 40 and 42, and the start of the
      // send changes with the tile. Equal texts therefore do not mean equal spans.
      auto exchange =
          mox_test::exchange_step(i % 2, 90, {{kSend, tile, 40 + i}, {kReceive, 20, 60}});
      exchange.operation = i % 2 ? "x"s : "y"s;
      builder.sample(exchange, 100 * i, 100 * i + 80);
    }
    // Cap'n Proto pads texts to 8-byte words, so "a" followed by "b", seven NULs and "c" fills the
    // same three words as the texts of the second step. Only the lengths tell the two apart. The s
    // suffix keeps the NULs, which a plain literal would end at.
    auto first = mox_test::compute_step("b\0\0\0\0\0\0\0c"s, 0, {}, "a");
    auto second = mox_test::compute_step("c", 0, {}, "a\0\0\0\0\0\0\0b"s);
    builder.sample(first, 500, 510).sample(second, 510, 520);
  }
  const std::string bytes = mox_test::written_bytes(builder.build());
  const std::string trace = trace_of(mox_test::read_profile_bytes(bytes), nullptr);
  // The same report is read from two layouts, and the traces have to match byte for byte.
  EXPECT_EQ(trace_of(mox_test::read_profile_bytes(mox_test::in_small_segments(bytes)), nullptr),
            trace);
  std::vector<std::string> names;
  for (const auto& event : events_with(nlohmann::json::parse(trace), "X")) {
    // On tile 2 the receive [20, 60) is cut at the end of the send, between 40 and 43, so a send
    // and two receives follow each exchange.
    if (event["tid"] == 2) names.push_back(event["name"].get<std::string>());
  }
  EXPECT_THAT(names, testing::ElementsAre("y", "send", "receive", "receive", "x", "send", "receive",
                                          "receive", "y", "send", "receive", "receive", "x", "send",
                                          "receive", "receive", "a", "a\0\0\0\0\0\0\0b"s));
}

// Large reports are written on several threads, in runs of samples that cross tiles
// and split them: the events still come in report order, each once.
TEST(WriteTraceEvents, LargeReportsKeepEveryEventInOrder) {
  ProfileBuilder builder(1000000);                      // one cycle is one microsecond
  std::vector<std::pair<int, std::uint32_t>> expected;  // tid, ts of each sample's event
  std::size_t sends = 0;
  // The sizes include a tile with no samples and one with a single sample, next to tiles of many
  // thousands. Together there are 73007 samples.
  const std::uint32_t counts[] = {20000, 0, 1, 33000, 19999, 7};
  for (std::uint32_t tile = 0; tile < std::size(counts); ++tile) {
    builder.tile(tile);
    for (std::uint32_t i = 0; i < counts[tile]; ++i) {
      // Every fifth sample is an exchange with one send that fits inside it. That makes 14603
      // sends, and 87610 events with the samples.
      if (i % 5 == 0) {
        builder.sample(mox_test::exchange_step(1, 9, {{kSend, 0, 2}}), 10 * i, 10 * i + 4);
        ++sends;
      } else {
        builder.sample(mox_test::compute_step("k", i % 3), 10 * i, 10 * i + 4);
      }
      // Tile 0 starts at counter 0, so the origin is 0 and ts equals the start passed to the
      // builder.
      expected.emplace_back(static_cast<int>(tile), 10 * i);
    }
  }
  mox_stack::TraceCounts counts_written;
  const auto trace = nlohmann::json::parse(trace_of(builder.build(), &counts_written));
  std::vector<std::pair<int, std::uint32_t>> written;
  std::size_t nested = 0;
  for (const auto& event : events_with(trace, "X")) {
    if (event["name"] == "send") {
      ++nested;
    } else {
      written.emplace_back(event["tid"].get<int>(), event["ts"].get<std::uint32_t>());
    }
  }
  // Comparing whole vectors catches an event that is lost, repeated or out of place, which equal
  // totals alone would not.
  EXPECT_EQ(written, expected);
  EXPECT_EQ(nested, sends);
  EXPECT_EQ(counts_written.events, expected.size() + sends);
}

TEST(WriteTraceEvents, ProducesTheTextInPieces) {
  ProfileBuilder builder(1000000000);
  builder.tile(0);
  for (std::uint32_t i = 0; i < 5000; ++i) {
    // Each sample has its own metadata, so its text cannot be taken from an earlier sample.
    builder.sample(mox_test::compute_step("k", i, {{"i", std::to_string(i)}}), 10 * i, 10 * i + 5);
  }
  std::size_t pieces = 0;
  mox_stack::TraceCounts counts;
  const auto trace = nlohmann::json::parse(trace_of(builder.build(), &counts, &pieces));
  EXPECT_GT(pieces, 4U);
  EXPECT_EQ(counts.events, 5000U);
  // The last sample starts at cycle 49990, which is 49.99 us or 51189.76 units, rounded to 51190.
  EXPECT_EQ(events_with(trace, "X").back()["ts"], 49.990234375);  // 51190 / 1024
}

TEST(WriteTraceEvents, AZeroClockFailsBeforeWriting) {
  const auto report = ProfileBuilder(0).tile(0).sample(mox_test::compute_step("k"), 0, 1).build();
  std::size_t pieces = 0;
  // The counter is passed by pointer, so it can still be read after the exception. Zero pieces
  // means that the clock is checked before any text goes to the callback.
  EXPECT_THROW(trace_of(report, nullptr, &pieces), std::runtime_error);
  EXPECT_EQ(pieces, 0U);
}

}  // namespace
