// ProfileReport::read and ::write: round trips, wire layout, versions, failures,
// the bounded traversal limit, and sharing of equal steps.
#include <capnp/schema.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <mox_package/application.capnp.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <mox_package/package_error.hpp>
#include <mox_package/profile_report.hpp>
#include <optional>

#include "profile_builder.hpp"

namespace {

using mox_package::PackageError;
using mox_package::ProfileExchangeActivityKind;
using mox_package::ProfileReport;
using mox_package::ProfileStep;
using mox_package::ProfileStepKind;
using mox_test::ProfileBuilder;

ProfileStep full_step() {
  ProfileStep step;
  step.local_index = 7;
  step.phase = 3;
  step.epoch = 2;
  step.operation = "decoder.0/mlp/up_projection";
  step.kind = ProfileStepKind::Exchange;
  step.kernel = "matmul_f16";
  step.metadata = {{"m", "64"}, {"invocations", "4"}, {"", ""}};
  step.exchange_activities = {{ProfileExchangeActivityKind::Send, 0, 40},
                              {ProfileExchangeActivityKind::Receive, 20, 60}};
  step.exchange_event_cycles = 100;
  return step;
}

PackageError read_error(const std::string& bytes) {
  try {
    mox_test::read_profile_bytes(bytes);
  } catch (const PackageError& error) {
    return error;
  }
  ADD_FAILURE() << "read succeeded";
  return PackageError::invalid("none");
}

struct RoundTripCase {
  std::string name;
  ProfileReport report;
};

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, ReadsBackEqualFieldByField) {
  const auto& report = GetParam().report;
  const ProfileReport back = mox_test::read_profile_bytes(mox_test::written_bytes(report));
  EXPECT_EQ(back, report);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, RoundTrip,
    testing::Values(
        RoundTripCase{"no_tiles_keeps_clock", ProfileBuilder(123456789).build()},
        RoundTripCase{"full_step_and_empty_step", ProfileBuilder(1500000000)
                                                      .tile(5)
                                                      .sample(full_step(), 100, 150)
                                                      .sample(ProfileStep{}, 150, 150)
                                                      .build()},
        RoundTripCase{"duplicate_tiles_unsorted_and_reversed_samples",
                      ProfileBuilder(0)
                          .tile(9)
                          .sample(mox_test::compute_step("k"), 500, 400)
                          .sample(mox_test::compute_step("k"), 10, 20)
                          .tile(9)
                          .tile(0xFFFFFFFF)
                          .sample(mox_test::step_of_kind(ProfileStepKind::Idle), 0xFFFFFFF0, 16)
                          .build()},
        RoundTripCase{"every_kind",
                      ProfileBuilder()
                          .tile(1)
                          .sample(mox_test::step_of_kind(ProfileStepKind::Exchange), 0, 1)
                          .sample(mox_test::step_of_kind(ProfileStepKind::Compute), 1, 2)
                          .sample(mox_test::step_of_kind(ProfileStepKind::Synchronization), 2, 3)
                          .sample(mox_test::step_of_kind(ProfileStepKind::Idle), 3, 4)
                          .build()}),
    [](const auto& info) { return info.param.name; });

// A step equal to the one before it in all fields but one must not be taken for it.
TEST(ProfileReportRead, StepsDifferingInOneFieldStayDistinct) {
  std::vector<ProfileStep> variants;
  const auto vary = [&](auto change) {
    ProfileStep step = full_step();
    change(step);
    variants.push_back(step);
  };
  vary([](ProfileStep&) {});
  vary([](ProfileStep& s) { s.local_index = 8; });
  vary([](ProfileStep& s) { s.phase = 4; });
  vary([](ProfileStep& s) { s.epoch = 0; });
  vary([](ProfileStep& s) { s.operation += "x"; });
  vary([](ProfileStep& s) { s.kind = ProfileStepKind::Compute; });
  vary([](ProfileStep& s) { s.kernel = "matmul_f32"; });
  vary([](ProfileStep& s) { s.metadata[0].name = "n"; });
  vary([](ProfileStep& s) { s.metadata[0].value = "65"; });
  vary([](ProfileStep& s) { s.metadata.pop_back(); });
  vary([](ProfileStep& s) { s.exchange_activities[1].kind = ProfileExchangeActivityKind::Send; });
  vary([](ProfileStep& s) { s.exchange_activities[1].start_cycle = 21; });
  vary([](ProfileStep& s) { s.exchange_activities[1].end_cycle = 61; });
  vary([](ProfileStep& s) { s.exchange_activities.clear(); });
  vary([](ProfileStep& s) { s.exchange_event_cycles = 101; });

  // Tiles alternate between the base step and one variant, so each variant is read
  // right after a tile holding the base at the same position, and the other way round.
  ProfileBuilder builder;
  std::uint32_t tile = 0;
  for (std::size_t v = 1; v < variants.size(); ++v) {
    for (const auto& step : {variants[0], variants[v]}) {
      builder.tile(tile++).sample(step, 0, 1).sample(step, 1, 2);
    }
  }
  const ProfileReport report = builder.build();
  EXPECT_EQ(mox_test::read_profile_bytes(mox_test::written_bytes(report)), report);
}

// Tiles running different programs in turn, as on a device whose tile roles
// alternate: programs share prefixes, differ in single fields, repeat steps and
// stop early.
ProfileReport interleaved_programs_report() {
  std::vector<ProfileStep> base;
  for (std::uint32_t i = 0; i < 6; ++i) {
    ProfileStep step = full_step();
    step.local_index = i;
    step.phase = i / 2;
    base.push_back(step);
  }
  const auto changed = [&](std::size_t from, auto change) {
    auto steps = base;
    for (std::size_t i = from; i < steps.size(); ++i) change(steps[i]);
    return steps;
  };
  const std::vector<std::vector<ProfileStep>> programs = {
      base,
      changed(3, [](ProfileStep& s) { s.kernel = "other"; }),
      changed(1, [](ProfileStep& s) { s.epoch = 9; }),
      changed(0, [](ProfileStep& s) { s.metadata[1].value = "5"; }),
      changed(5, [](ProfileStep& s) { s.exchange_activities[0].end_cycle = 41; }),
      {base[0], base[0], base[2], base[2], base[0]},
      {base[0], base[1]},
      {}};
  ProfileBuilder builder;
  std::uint32_t cycle = 0;
  for (const std::size_t p : {0, 1, 2, 0, 3, 1, 4, 5, 0, 6, 4, 2, 7, 3, 0, 1, 5}) {
    builder.tile(p);
    for (const auto& step : programs[p]) builder.sample(step, cycle, cycle + 3), cycle += 5;
  }
  return builder.build();
}

TEST(ProfileReportRead, InterleavedProgramsReadBackEqual) {
  const ProfileReport report = interleaved_programs_report();
  EXPECT_EQ(mox_test::read_profile_bytes(mox_test::written_bytes(report)), report);
}

// Samples read straight from their words agree with their views wherever they lie:
// as the writer lays them out (a few steps behind far pointers where a segment
// ends), with bits set beside the step's fields, in small segments (every step
// split over segments) and in an older writer's smaller step structs. Steps behind
// far pointers and of other sizes are left to the views.
TEST(SampleWords, AgreeWithTheViews) {
  const ProfileReport report = interleaved_programs_report();
  const std::string bytes = mox_test::written_bytes(report);
  mox_test::ProfileMessage noisy(report);
  for (const unsigned tile : {0U, 3U}) {
    auto data = capnp::AnyStruct::Builder(noisy.root().getTiles()[tile].getSamples()[1].getStep())
                    .getDataSection();
    data[14] = data[15] = data[22] = 0xA5;
  }
  mox_test::ProfileMessage older(report);
  older.root().setSchemaVersion(1);
  for (auto tile : older.root().getTiles()) {
    auto samples = tile.getSamples();
    for (unsigned i = 0; i < samples.size(); ++i) {
      auto step =
          capnp::AnyStruct::Builder(samples[i]).getPointerSection()[0].initAsAnyStruct(2, 4);
      step.getPointerSection()[0].setAs<capnp::Text>("op");
    }
  }
  struct Case {
    std::string name;
    std::string bytes;
    bool any_found;  // some steps are read from their words
    bool any_left;   // some steps the views find are left to them (far pointers)
  };
  const std::vector<Case> cases = {
      {"writer", bytes, true, true},
      {"noisy", noisy.bytes(), true, true},
      {"small segments", mox_test::in_small_segments(bytes), false, false},
      {"older", older.bytes(), false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProfileReport read = mox_test::read_profile_bytes(c.bytes);
    std::size_t found = 0;
    std::size_t left = 0;  // found by the view, left to it by the words
    for (const auto& tile : read.tiles()) {
      const mox_package::SampleWords words(tile.samples);
      ASSERT_EQ(words.laid_out(), !tile.samples.empty());
      for (std::size_t i = 0; i < tile.samples.size(); ++i) {
        const auto sample = tile.samples[i];
        EXPECT_EQ(words.start_cycle(i), sample.start_cycle());
        EXPECT_EQ(words.end_cycle(i), sample.end_cycle());
        const auto view = sample.step();
        const mox_package::StepWords step = words.step_words(i);
        if (step.block == nullptr) {
          if (view.words().block != nullptr) ++left;
          continue;
        }
        ++found;
        EXPECT_EQ(step.block, view.words().block);
        EXPECT_EQ(step.phase(), view.phase());
        EXPECT_EQ(step.epoch(), view.epoch());
        EXPECT_EQ(step.kind(), view.kind());
        EXPECT_EQ(step.exchange_event_cycles(), view.exchange_event_cycles());
      }
    }
    EXPECT_EQ(found > 0, c.any_found);
    EXPECT_EQ(left > 0, c.any_left);
  }
}

// A report read from a file is written anew in the writer's layout: the same bytes
// as the report it was read from, whatever the file's own layout.
TEST(ProfileReportWrite, AReadReportWritesTheWritersBytes) {
  const ProfileReport report = interleaved_programs_report();
  const std::string bytes = mox_test::written_bytes(report);
  EXPECT_EQ(mox_test::written_bytes(mox_test::read_profile_bytes(bytes)), bytes);
  mox_test::ProfileMessage message(report);
  message.root().setSchemaVersion(2);
  EXPECT_EQ(mox_test::written_bytes(mox_test::read_profile_bytes(message.bytes())), bytes);
}

// A report of many segments, its steps of every size: texts from empty to longer
// than a segment's leftover room, up to five metadata entries and four activities.
// Objects then spill into new segments behind landing pads, and small ones go back
// into the room an earlier segment has left.
ProfileReport many_segments_report() {
  ProfileBuilder builder(1500000000);
  std::uint32_t cycle = 0;
  for (std::uint32_t tile = 0; tile < 3; ++tile) {
    builder.tile(tile * 7);
    for (std::uint32_t i = 0; i < 3000; ++i) {
      const std::uint32_t n = i * 7919 + tile * 104729;
      ProfileStep step;
      step.local_index = i;
      step.phase = n % 5;
      step.epoch = n % 3;
      step.operation = std::string(n % 97, static_cast<char>('a' + n % 26));
      step.kind = static_cast<ProfileStepKind>(n % 4);
      step.kernel = n % 11 == 0 ? std::string(2100, 'k') : std::string(n % 13, 'k');
      for (std::uint32_t m = 0; m < n % 6; ++m) {
        step.metadata.push_back({std::string(m * 3, 'n'), std::string(n % (m + 9), 'v')});
      }
      for (std::uint32_t a = 0; a < n % 5; ++a) {
        step.exchange_activities.push_back(
            {static_cast<ProfileExchangeActivityKind>(a % 2), cycle + a, cycle + 2 * a});
      }
      step.exchange_event_cycles = n % 1000;
      builder.sample(step, cycle, cycle + n % 50), cycle += 50;
    }
  }
  return builder.build();
}

// The writer lays words out itself, copying steps as they lie; its bytes are those
// of the Cap'n Proto builder building the same objects in the same order, for steps
// made in memory, read from a file of many segments (copied whole where they lie
// together, object by object where pointers cross segments) and read from a file an
// older writer left with smaller structs.
TEST(ProfileReportWrite, WritesTheBuildersBytesAcrossSegments) {
  const ProfileReport report = many_segments_report();
  const std::string expected = mox_test::ProfileMessage(report).bytes();
  const std::string bytes = mox_test::written_bytes(report);
  EXPECT_GT(std::uint8_t(bytes[0]), 4) << "segments in the message, less one";
  // Compared by hand: a failure prints where, not megabytes.
  const auto same = [](const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return testing::AssertionFailure() << a.size() << " vs " << b.size();
    const auto at = std::mismatch(a.begin(), a.end(), b.begin()).first - a.begin();
    if (at == static_cast<std::ptrdiff_t>(a.size())) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "bytes differ from offset " << at;
  };
  EXPECT_TRUE(same(bytes, expected));
  EXPECT_TRUE(same(mox_test::written_bytes(mox_test::read_profile_bytes(bytes)), expected));

  // Bits beside the fields (which no writer sets) are not copied with a step.
  mox_test::ProfileMessage noisy(interleaved_programs_report());
  const auto noisy_step = [&] { return noisy.root().getTiles()[0].getSamples()[0].getStep(); };
  auto step_data = capnp::AnyStruct::Builder(noisy_step()).getDataSection();
  step_data[15] = step_data[22] = 0xA5;
  capnp::AnyStruct::Builder(noisy_step().getExchangeActivities()[0]).getDataSection()[3] = 0x5A;
  const ProfileReport clean = mox_test::read_profile_bytes(noisy.bytes());
  EXPECT_TRUE(same(mox_test::written_bytes(clean), mox_test::ProfileMessage(clean).bytes()));

  // Version 1 steps: (2 data words, 4 pointers), no event cycles; activities of one
  // data word (kind and start cycle, no end cycle).
  capnp::MallocMessageBuilder old;
  auto root = old.initRoot<mox_schema::profile::Profile>();
  root.setSchemaVersion(1);
  auto samples = root.initTiles(1)[0].initSamples(1);
  auto step = capnp::AnyStruct::Builder(samples[0]).getPointerSection()[0].initAsAnyStruct(2, 4);
  step.getDataSection()[0] = 5;      // local index 5
  step.getDataSection()[14] = 0xFF;  // beside the kind
  step.getPointerSection()[0].setAs<capnp::Text>("op");
  auto activities = step.getPointerSection()[3].initAsListOfAnyStruct(1, 0, 1);
  activities[0].getDataSection()[4] = 9;  // start cycle 9
  const auto words = capnp::messageToFlatArray(old);
  const ProfileReport read =
      mox_test::read_profile_bytes(std::string(words.asChars().begin(), words.asChars().size()));
  EXPECT_TRUE(same(mox_test::written_bytes(read), mox_test::ProfileMessage(read).bytes()));
  EXPECT_EQ(read.tiles()[0].samples[0].step().exchange_activities()[0].start_cycle(), 9U);
}

TEST(ProfileReportWrite, LaysOutTheDocumentedWords) {
  // Written down from the format: objects are placed in the order the writer builds
  // them (profile, tile list, sample list, then per sample its step, the step's
  // operation, kernel, metadata list and texts, activity list).
  ProfileStep first;
  first.local_index = 1;
  first.phase = 2;
  first.epoch = 3;
  first.operation = "op";
  first.kind = ProfileStepKind::Compute;
  first.kernel = "k";
  first.metadata = {{"a", "b"}};
  first.exchange_activities = {{ProfileExchangeActivityKind::Receive, 4, 5}};
  first.exchange_event_cycles = 7;
  const ProfileReport report =
      ProfileBuilder(99).tile(3).sample(first, 10, 20).sample(ProfileStep{}, 30, 40).build();

  const std::vector<std::uint64_t> words = {
      0x00000028'00000000,  // segment table: one segment of 40 words
      0x00010002'00000000,  // 0: root -> Profile at 1 (2 data words, 1 pointer)
      0x00000000'00000004,  // 1: schemaVersion 4
      0x00000000'00000063,  // 2: clockHz 99
      0x00000017'00000001,  // 3: tiles -> composite list at 4, 2 words
      0x00010001'00000004,  // 4: tag: 1 element of (1 data word, 1 pointer)
      0x00000000'00000003,  // 5: physicalTile 3
      0x00000027'00000001,  // 6: samples -> composite list at 7, 4 words
      0x00010001'00000008,  // 7: tag: 2 elements of (1, 1)
      0x00000014'0000000a,  // 8: sample 0: startCycle 10, endCycle 20
      0x00040003'00000008,  // 9: step -> struct at 12 (3 data words, 4 pointers)
      0x00000028'0000001e,  // 10: sample 1: startCycle 30, endCycle 40
      0x00040003'00000044,  // 11: step -> struct at 29
      0x00000002'00000001,  // 12: localIndex 1, phase 2
      0x00000001'00000003,  // 13: epoch 3, kind compute
      0x00000000'00000007,  // 14: exchangeEventCycles 7
      0x0000001a'0000000d,  // 15: operation -> 3 bytes at 19
      0x00000012'0000000d,  // 16: kernel -> 2 bytes at 20
      0x00000017'0000000d,  // 17: metadata -> composite list at 21, 2 words
      0x00000017'0000001d,  // 18: exchangeActivities -> composite list at 26, 2 words
      0x00000000'0000706f,  // 19: "op\0"
      0x00000000'0000006b,  // 20: "k\0"
      0x00020000'00000004,  // 21: tag: 1 element of (0 data words, 2 pointers)
      0x00000012'00000005,  // 22: name -> 2 bytes at 24
      0x00000012'00000005,  // 23: value -> 2 bytes at 25
      0x00000000'00000061,  // 24: "a\0"
      0x00000000'00000062,  // 25: "b\0"
      0x00000002'00000004,  // 26: tag: 1 element of (2 data words, 0 pointers)
      0x00000004'00000001,  // 27: kind receive, startCycle 4
      0x00000000'00000005,  // 28: endCycle 5
      0x00000000'00000000,  // 29: empty step: localIndex 0, phase 0
      0x00000000'00000000,  // 30: epoch 0, kind exchange
      0x00000000'00000000,  // 31: exchangeEventCycles 0
      0x0000000a'0000000d,  // 32: operation -> 1 byte at 36
      0x0000000a'0000000d,  // 33: kernel -> 1 byte at 37
      0x00000007'0000000d,  // 34: metadata -> composite list at 38, 0 words
      0x00000007'0000000d,  // 35: exchangeActivities -> composite list at 39, 0 words
      0x00000000'00000000,  // 36: "\0"
      0x00000000'00000000,  // 37: "\0"
      0x00020000'00000000,  // 38: tag: 0 elements of (0, 2)
      0x00000002'00000000,  // 39: tag: 0 elements of (2, 0)
  };
  std::string expected;
  for (const std::uint64_t word : words) {
    for (int byte = 0; byte < 8; ++byte) expected += static_cast<char>(word >> (8 * byte));
  }
  EXPECT_EQ(mox_test::written_bytes(report), expected);
}

TEST(ProfileReportWrite, FailedWriteIsCapnpError) {
  const ProfileReport report = ProfileBuilder().tile(0).sample(full_step(), 0, 1).build();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody reads: the write fails with EPIPE
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  try {
    report.write(fds[1]);
    ADD_FAILURE() << "write succeeded";
  } catch (const PackageError& error) {
    EXPECT_EQ(error.kind(), PackageError::Kind::Capnp);
    EXPECT_EQ(std::string(error.what()).rfind("Cap'n Proto error: ", 0), 0U) << error.what();
  }
  std::signal(SIGPIPE, previous);
  ::close(fds[1]);
}

// Field positions: (struct, field, data words, pointers, slot offset in the field's
// own width).
struct Position {
  capnp::StructSchema schema;
  const char* field;
  std::uint32_t offset;
};

TEST(ProfileSchema, FieldsSitAtTheirPositions) {
  namespace profile_schema = mox_schema::profile;
  const auto profile = capnp::Schema::from<profile_schema::Profile>();
  const auto tile = capnp::Schema::from<profile_schema::TileProfile>();
  const auto sample = capnp::Schema::from<profile_schema::CycleSample>();
  const auto step = capnp::Schema::from<profile_schema::ProfileStep>();
  const auto metadata = capnp::Schema::from<profile_schema::MetadataEntry>();
  const auto activity = capnp::Schema::from<profile_schema::ExchangeActivity>();
  const std::vector<Position> positions = {{profile, "schemaVersion", 0},
                                           {profile, "clockHz", 1},
                                           {profile, "tiles", 0},
                                           {tile, "physicalTile", 0},
                                           {tile, "samples", 0},
                                           {sample, "step", 0},
                                           {sample, "startCycle", 0},
                                           {sample, "endCycle", 1},
                                           {step, "localIndex", 0},
                                           {step, "phase", 1},
                                           {step, "epoch", 2},
                                           {step, "operation", 0},
                                           {step, "kind", 6},
                                           {step, "kernel", 1},
                                           {step, "metadata", 2},
                                           {step, "exchangeActivities", 3},
                                           {step, "exchangeEventCycles", 4},
                                           {metadata, "name", 0},
                                           {metadata, "value", 1},
                                           {activity, "kind", 0},
                                           {activity, "startCycle", 1},
                                           {activity, "endCycle", 2}};
  for (const auto& p : positions) {
    EXPECT_EQ(p.schema.getFieldByName(p.field).getProto().getSlot().getOffset(), p.offset)
        << p.schema.getShortDisplayName().cStr() << "." << p.field;
  }
  const std::vector<std::tuple<capnp::StructSchema, int, int>> sizes = {
      {profile, 2, 1}, {tile, 1, 1},     {sample, 1, 1},
      {step, 3, 4},    {metadata, 0, 2}, {activity, 2, 0}};
  for (const auto& [schema, data, pointers] : sizes) {
    const auto node = schema.getProto().getStruct();
    EXPECT_EQ(node.getDataWordCount(), data) << schema.getShortDisplayName().cStr();
    EXPECT_EQ(node.getPointerCount(), pointers) << schema.getShortDisplayName().cStr();
  }
}

TEST(ProfileSchema, StepLaysOutLikeThePlannedStep) {
  const auto reported = capnp::Schema::from<mox_schema::profile::ProfileStep>();
  const auto planned = capnp::Schema::from<mox_schema::application::ProfileStepPlan>();
  EXPECT_EQ(reported.getProto().getStruct().getDataWordCount(),
            planned.getProto().getStruct().getDataWordCount());
  EXPECT_EQ(reported.getProto().getStruct().getPointerCount(),
            planned.getProto().getStruct().getPointerCount());
  ASSERT_EQ(reported.getFields().size(), planned.getFields().size());
  for (unsigned i = 0; i < reported.getFields().size(); ++i) {
    const auto a = reported.getFields()[i].getProto();
    const auto b = planned.getFields()[i].getProto();
    EXPECT_EQ(std::string(a.getName().cStr()), std::string(b.getName().cStr()));
    EXPECT_EQ(a.getSlot().getOffset(), b.getSlot().getOffset()) << a.getName().cStr();
    EXPECT_EQ(a.getSlot().getType().which(), b.getSlot().getType().which()) << a.getName().cStr();
  }
  // The element structs of the two lists match as well.
  for (const auto& [ours, theirs] :
       std::vector<std::pair<capnp::StructSchema, capnp::StructSchema>>{
           {capnp::Schema::from<mox_schema::profile::MetadataEntry>(),
            capnp::Schema::from<mox_schema::application::ProfileMetadata>()},
           {capnp::Schema::from<mox_schema::profile::ExchangeActivity>(),
            capnp::Schema::from<mox_schema::application::ProfileExchangeActivity>()}}) {
    ASSERT_EQ(ours.getFields().size(), theirs.getFields().size());
    for (unsigned i = 0; i < ours.getFields().size(); ++i) {
      EXPECT_EQ(ours.getFields()[i].getProto().getSlot().getOffset(),
                theirs.getFields()[i].getProto().getSlot().getOffset());
    }
  }
}

class SchemaVersion : public testing::TestWithParam<std::uint32_t> {};

TEST_P(SchemaVersion, OneToFourReadAlike) {
  const ProfileReport report = ProfileBuilder(7).tile(2).sample(full_step(), 3, 4).build();
  mox_test::ProfileMessage message(report);
  message.root().setSchemaVersion(GetParam());
  EXPECT_EQ(mox_test::read_profile_bytes(message.bytes()), report);
}

INSTANTIATE_TEST_SUITE_P(Accepted, SchemaVersion, testing::Values(1U, 2U, 3U, 4U));

TEST(ProfileReportRead, RejectsVersionsOutsideOneToFour) {
  for (const std::uint32_t version : {0U, 5U, 0xFFFFFFFFU}) {
    mox_test::ProfileMessage message(ProfileBuilder().build());
    message.root().setSchemaVersion(version);
    const auto error = read_error(message.bytes());
    EXPECT_EQ(error.kind(), PackageError::Kind::Invalid);
    EXPECT_EQ(std::string(error.what()),
              "invalid package: unsupported profile schema version " + std::to_string(version));
  }
}

TEST(ProfileReportRead, FieldsAnOlderWriterLeftOutReadAsEmpty) {
  ProfileStep step = mox_test::compute_step("k", 1, {{"a", "b"}});
  mox_test::ProfileMessage message(ProfileBuilder().tile(0).sample(step, 1, 2).build());
  message.root().setSchemaVersion(2);
  auto wire = message.root().getTiles()[0].getSamples()[0].getStep();
  wire.disownExchangeActivities();
  wire.setExchangeEventCycles(0);
  const auto back = mox_test::read_profile_bytes(message.bytes());
  EXPECT_EQ(back.tiles()[0].samples[0].step().to_step(), step);
}

TEST(ProfileReportRead, UnknownEnumerantsAreSchemaEnumErrors) {
  ProfileStep step = full_step();
  {
    mox_test::ProfileMessage message(ProfileBuilder().tile(0).sample(step, 1, 2).build());
    message.root().getTiles()[0].getSamples()[0].getStep().setKind(
        static_cast<mox_schema::profile::StepKind>(9));
    const auto error = read_error(message.bytes());
    EXPECT_EQ(error.kind(), PackageError::Kind::SchemaEnum);
    EXPECT_EQ(std::string(error.what()).rfind("unknown schema enum value: ", 0), 0U);
    EXPECT_NE(std::string(error.what()).find('9'), std::string::npos) << error.what();
  }
  {
    mox_test::ProfileMessage message(ProfileBuilder().tile(0).sample(step, 1, 2).build());
    message.root().getTiles()[0].getSamples()[0].getStep().getExchangeActivities()[1].setKind(
        static_cast<mox_schema::profile::ExchangeActivityKind>(2));
    EXPECT_EQ(read_error(message.bytes()).kind(), PackageError::Kind::SchemaEnum);
  }
}

TEST(ProfileReportRead, TextThatIsNotUtf8IsUtf8Error) {
  const ProfileReport report =
      ProfileBuilder().tile(0).sample(full_step(), 1, 2).sample(full_step(), 2, 3).build();
  const std::string bad = "op\xff";
  using Edit = void (*)(mox_schema::profile::ProfileStep::Builder, const std::string&);
  const std::vector<Edit> edits = {
      [](auto s, const std::string& t) { s.setOperation(capnp::Text::Reader(t.data(), t.size())); },
      [](auto s, const std::string& t) { s.setKernel(capnp::Text::Reader(t.data(), t.size())); },
      [](auto s, const std::string& t) {
        s.getMetadata()[2].setValue(capnp::Text::Reader(t.data(), t.size()));
      }};
  for (const auto edit : edits) {
    // The second sample repeats the first, so its bad text follows a step already known.
    mox_test::ProfileMessage message(report);
    edit(message.root().getTiles()[0].getSamples()[1].getStep(), bad);
    const auto error = read_error(message.bytes());
    EXPECT_EQ(error.kind(), PackageError::Kind::Utf8);
    EXPECT_EQ(std::string(error.what()).rfind("invalid UTF-8 text: ", 0), 0U) << error.what();
  }
}

// The message of a one-sample report whose operation is `operation` and whose
// metadata pointer points outside the message.
std::string with_broken_metadata_pointer(const std::string& operation) {
  ProfileStep step = full_step();
  step.operation = operation;
  std::string bytes = mox_test::written_bytes(ProfileBuilder().tile(0).sample(step, 1, 2).build());
  // The step's four pointers (operation, kernel, metadata, activities) are the words
  // right before its operation text, which the writer places next.
  const auto text_at = bytes.find(operation);
  EXPECT_NE(text_at, std::string::npos);
  EXPECT_EQ(text_at % 8, 0U);
  const std::uint64_t far_list = 1 | (std::uint64_t{0x1FFFFFF0} << 2) | (2ULL << 32) | (5ULL << 35);
  std::memcpy(bytes.data() + text_at - 16, &far_list, 8);
  return bytes;
}

TEST(ProfileReportRead, FailuresComeInFieldOrder) {
  // The bad metadata pointer alone is a Cap'n Proto error; with bad text in the
  // operation, read before the metadata, the text error comes first.
  EXPECT_EQ(read_error(with_broken_metadata_pointer("marker-op")).kind(),
            PackageError::Kind::Capnp);
  EXPECT_EQ(read_error(with_broken_metadata_pointer("marker-op\xff")).kind(),
            PackageError::Kind::Utf8);
}

TEST(ProfileReportRead, FramingFailuresAreCapnpErrors) {
  const std::string whole =
      mox_test::written_bytes(ProfileBuilder().tile(0).sample(full_step(), 1, 2).build());
  for (const std::string& bytes : {std::string(), whole.substr(0, whole.size() - 8),
                                   std::string("\xff\xff\xff\x7f", 4) + whole}) {
    EXPECT_EQ(read_error(bytes).kind(), PackageError::Kind::Capnp);
  }
}

TEST(ProfileReportRead, TrailingBytesAreIgnored) {
  const ProfileReport report = ProfileBuilder(5).tile(1).sample(full_step(), 1, 2).build();
  EXPECT_EQ(mox_test::read_profile_bytes(mox_test::written_bytes(report) + "trailing"), report);
}

// Little-endian words of a hand-made message whose tile entries all point at one
// shared samples list: small on disk, but every tile reads the whole list again.
std::string aliased_message(std::uint32_t tiles, std::uint32_t samples) {
  std::vector<std::uint64_t> words;
  const auto struct_pointer = [](std::int64_t offset, std::uint64_t data, std::uint64_t pointers) {
    return (static_cast<std::uint64_t>(offset) << 2 & 0xFFFFFFFC) | data << 32 | pointers << 48;
  };
  const auto composite_list = [](std::int64_t offset, std::uint64_t list_words) {
    return 1 | (static_cast<std::uint64_t>(offset) << 2 & 0xFFFFFFFC) | 7ULL << 32 |
           list_words << 35;
  };
  words.push_back(struct_pointer(0, 2, 1));          // root: Profile at word 1
  words.push_back(4);                                // schemaVersion 4
  words.push_back(1000);                             // clockHz
  words.push_back(composite_list(0, 2ULL * tiles));  // tiles at word 4
  words.push_back(struct_pointer(tiles, 1, 1));      // tag: `tiles` elements
  const std::size_t samples_at = 5 + 2 * tiles;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    words.push_back(t);
    const std::size_t pointer_at = words.size();
    words.push_back(composite_list(
        static_cast<std::int64_t>(samples_at) - static_cast<std::int64_t>(pointer_at + 1),
        2ULL * samples));
  }
  words.push_back(struct_pointer(samples, 1, 1));
  for (std::uint32_t s = 0; s < samples; ++s) {
    words.push_back(static_cast<std::uint64_t>(s + 1) << 32 | s);
    words.push_back(0);  // null step
  }
  std::string bytes(8, '\0');
  const auto segment_words = static_cast<std::uint32_t>(words.size());
  std::memcpy(bytes.data() + 4, &segment_words, 4);
  bytes.append(reinterpret_cast<const char*>(words.data()), words.size() * 8);
  return bytes;
}

TEST(ProfileReportRead, AliasedListsHitTheTraversalLimit) {
  // Read once, the shared list is within the limit; read by 64 tiles, it is not.
  const auto once = mox_test::read_profile_bytes(aliased_message(1, 2000));
  ASSERT_EQ(once.tiles().size(), 1U);
  EXPECT_EQ(once.tiles()[0].samples.size(), 2000U);
  const auto error = read_error(aliased_message(64, 2000));
  EXPECT_EQ(error.kind(), PackageError::Kind::Capnp);
  EXPECT_NE(std::string(error.what()).find("traversal limit"), std::string::npos) << error.what();
}

// Reading on several threads. Each case is read sequentially and then in parallel
// (every report counts as large) by 2, 3 and 5 workers; the outcome, a report or an
// error's kind and text, must be the same.
struct Outcome {
  std::optional<ProfileReport> report;
  std::string error;

  static Outcome of(const std::string& bytes, const mox_package::ProfileReadOptions& options) {
    try {
      return {mox_test::read_profile_bytes(bytes, options), {}};
    } catch (const PackageError& error) {
      return {std::nullopt, std::to_string(static_cast<int>(error.kind())) + " " + error.what()};
    }
  }
};

struct ParallelCase {
  std::string name;
  std::function<std::string()> bytes;
  bool fails;
};

class ParallelRead : public testing::TestWithParam<ParallelCase> {};

TEST_P(ParallelRead, GivesTheSequentialReportOrError) {
  const std::string bytes = GetParam().bytes();
  const Outcome sequential = Outcome::of(bytes, {.workers = 1});
  ASSERT_EQ(!sequential.report, GetParam().fails) << sequential.error;
  // The quick check on the words and the reader's own checks agree.
  const Outcome checked = Outcome::of(bytes, {.workers = 1, .quick_check = false});
  EXPECT_EQ(checked.error, sequential.error);
  ASSERT_EQ(checked.report, sequential.report);
  for (const unsigned workers : {2U, 3U, 5U}) {
    const Outcome parallel = Outcome::of(bytes, {.workers = workers, .parallel_from_samples = 0});
    EXPECT_EQ(parallel.error, sequential.error) << workers << " workers";
    ASSERT_EQ(parallel.report, sequential.report) << workers << " workers";
  }
}

// `report` with the step of sample `sample` of tile `tile` edited on the wire.
template <typename Edit>
std::string edited(const ProfileReport& report, unsigned tile, unsigned sample, Edit edit) {
  mox_test::ProfileMessage message(report);
  edit(message.root().getTiles()[tile].getSamples()[sample].getStep());
  return message.bytes();
}

void bad_kind(mox_schema::profile::ProfileStep::Builder step) {
  step.setKind(static_cast<mox_schema::profile::StepKind>(9));
}

void bad_text(mox_schema::profile::ProfileStep::Builder step) {
  const std::string text = "op\xff";
  step.setKernel(capnp::Text::Reader(text.data(), text.size()));
}

// The interleaved report with `first` applied to a step of its second tile and
// `second` to a step of its fourteenth.
template <typename First, typename Second>
std::string two_bad_steps(First first, Second second) {
  mox_test::ProfileMessage message(interleaved_programs_report());
  first(message.root().getTiles()[1].getSamples()[5].getStep());
  second(message.root().getTiles()[13].getSamples()[0].getStep());
  return message.bytes();
}

// The written bytes of the interleaved report with the first `from` replaced by `to`
// (of the same size) where it lies: the steps keep the writer's layout.
std::string replaced_in_place(const std::string& from, const std::string& to) {
  std::string bytes = mox_test::written_bytes(interleaved_programs_report());
  const auto at = bytes.find(from);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(from.size(), to.size());
  bytes.replace(at, from.size(), to);
  return bytes;
}

// Most samples on one tile, tiles without samples at both ends and between.
ProfileReport lopsided_report() {
  ProfileBuilder builder(77);
  builder.tile(4).tile(3);
  for (std::uint32_t i = 0; i < 40; ++i) builder.sample(full_step(), i, i + 2);
  builder.tile(2).tile(1).sample(mox_test::compute_step("k"), 5, 9).tile(0);
  return builder.build();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParallelRead,
    testing::Values(
        ParallelCase{"small_segments",
                     [] {
                       return mox_test::in_small_segments(
                           mox_test::written_bytes(interleaved_programs_report()));
                     },
                     false},
        ParallelCase{"small_segments_bad_text",
                     [] {
                       return mox_test::in_small_segments(
                           edited(interleaved_programs_report(), 15, 2, bad_text));
                     },
                     true},
        ParallelCase{"interleaved_programs",
                     [] { return mox_test::written_bytes(interleaved_programs_report()); }, false},
        ParallelCase{"lopsided", [] { return mox_test::written_bytes(lopsided_report()); }, false},
        ParallelCase{"one_tile",
                     [] {
                       return mox_test::written_bytes(
                           ProfileBuilder().tile(0).sample(full_step(), 0, 1).build());
                     },
                     false},
        ParallelCase{"no_tiles", [] { return mox_test::written_bytes(ProfileBuilder(5).build()); },
                     false},
        ParallelCase{"late_text_error",
                     [] { return edited(interleaved_programs_report(), 15, 2, bad_text); }, true},
        // Of two bad steps the one earlier in report order is reported, whichever
        // worker meets it.
        ParallelCase{"bad_text_then_bad_kind", [] { return two_bad_steps(bad_text, bad_kind); },
                     true},
        ParallelCase{"bad_kind_then_bad_text", [] { return two_bad_steps(bad_kind, bad_text); },
                     true},
        // Steps edited where they lie, as the writer laid them out.
        ParallelCase{"in_place_bad_metadata_text",
                     [] { return replaced_in_place("invocations", "invoc\xfftions"); }, true},
        ParallelCase{"in_place_text_of_two_byte_characters",
                     [] { return replaced_in_place("up_projection", "\xc3\xa9_projection"); },
                     false},
        ParallelCase{
            "in_place_text_without_its_nul",
            [] { return replaced_in_place(std::string("matmul_f16\0", 11), "matmul_f16x"); }, true},
        ParallelCase{"in_place_bad_activity_kind",
                     [] {
                       return edited(interleaved_programs_report(), 4, 3, [](auto step) {
                         step.getExchangeActivities()[1].setKind(
                             static_cast<mox_schema::profile::ExchangeActivityKind>(4));
                       });
                     },
                     true},
        ParallelCase{"broken_pointer", [] { return with_broken_metadata_pointer("marker-op"); },
                     true},
        ParallelCase{"unsupported_version",
                     [] {
                       mox_test::ProfileMessage message(interleaved_programs_report());
                       message.root().setSchemaVersion(5);
                       return message.bytes();
                     },
                     true},
        ParallelCase{"truncated",
                     [] {
                       const auto bytes = mox_test::written_bytes(interleaved_programs_report());
                       return bytes.substr(0, bytes.size() / 2);
                     },
                     true},
        // Each half of the tiles fits the traversal limit on its own, the whole does
        // not.
        ParallelCase{"traversal_limit", [] { return aliased_message(6, 2000); }, true},
        ParallelCase{"within_traversal_limit", [] { return aliased_message(2, 2000); }, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
