// Reading application packages: framing, header, conversion, error kinds, limits.
#include <capnp/any.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mox_base/error.hpp>
#include <mox_package/application.hpp>
#include <mox_package/package_error.hpp>
#include <optional>

#include "package_builder.hpp"
#include "profile_builder.hpp"
#include "run_cli.hpp"

namespace {

using mox_package::Application;
using mox_package::PackageError;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Feeds encoded packages to Application::read and checks the values it returns or the PackageError
// it throws. Most cases start from a minimal application, encode it, sometimes alter the encoded
// message, and pass the bytes through read_bytes or read_failure. Where the builders cannot
// produce the wanted input, the tests patch raw Cap'n Proto words. The parameterized plan cases
// treat the in-memory read as the reference and require reads of the same bytes from a file to
// give the same outcome.
mox_base::SharedBytes as_bytes(const std::string& text) {
  return mox_base::SharedBytes::copy_of(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Application read_bytes(const std::string& bytes) { return Application::read(as_bytes(bytes)); }

// The error a read fails with, and the message of its cause (empty when none).
struct Failure {
  // Zero-initialized when a read unexpectedly succeeds, so it means something only if no failure
  // was added.
  PackageError::Kind kind;
  std::string message;
  std::string cause;
};

// Catches PackageError alone; an exception of another type leaves this function and fails the
// calling test.
Failure read_failure(const std::string& bytes) {
  try {
    read_bytes(bytes);
  } catch (const PackageError& error) {
    Failure failure{error.kind(), error.what(), {}};
    // rethrow_if_nested throws only when the error carries a nested exception. Without one,
    // control falls through and cause stays empty, which the header test relies on.
    try {
      std::rethrow_if_nested(error);
    } catch (const std::exception& cause) {
      failure.cause = cause.what();
    }
    return failure;
  }
  // ADD_FAILURE is used because FAIL returns without a value, which a function returning Failure
  // cannot do.
  ADD_FAILURE() << "read succeeded";
  return {};
}

// Round trip through the wire format. The values differ within a struct where possible, so that a
// converter mixing up two fields is noticed.
TEST(ApplicationRead, ConvertsEveryMemberInOrder) {
  Application app = mox_test::minimal_application();
  app.tiles[0].entry_point = 0x4c010;
  app.tiles[0].command_address = 0x4c100;
  app.tiles[0].diagnostic_address = 0x4c200;
  // Three bytes of data for 0x100 bytes of memory: reading keeps the two lengths apart and does
  // not pad the data, as the "abc" comparison below shows.
  app.tiles[0].segments.push_back(mox_test::segment(0x50000, 0x100, "abc", 7));
  // Physical tile 5 sits at index 1, so the list position cannot pass for the tile number.
  app.tiles.push_back(mox_test::tile(5, {mox_test::segment(0x4c000, 4)}));
  // The slice's file offset is 8 and its length 4, the size of a 2 by 2 tensor of one-byte
  // elements.
  app.inputs.push_back(mox_test::binding("in", {{5, 0x4c000, 8, 4}}, "u8", {2, 2}));
  app.outputs.push_back(mox_test::binding("out"));
  app.weights.push_back(mox_test::binding("w", {}, "f16", {7}));
  app.host_exchange.startup_mark = 9;
  app.host_exchange.command_page = 1;
  app.host_exchange.command_offset = 8;
  app.host_exchange.pages = {{1, 64}, {2, 128}};
  // The reverse of the page order above, so sorting the list while reading would fail the
  // comparison.
  app.host_exchange.attach_order = {2, 1};
  mox_package::HostCall call;
  call.name = "run";
  call.command = 3;
  call.phases = 2;
  call.inputs = {{2, 0, 0, 16}};
  call.input_batch_ends = {1};
  call.invocations = 4;
  app.host_exchange.calls.push_back(call);
  app.entry_points.push_back({"main", 1, 2});
  app.device_config_writes = {{0x100, 1}, {0x104, 2}};
  mox_package::ProfileStep step;
  step.operation = "matmul";
  step.kind = mox_package::ProfileStepKind::Compute;
  step.kernel = "gemm";
  step.phase = 3;
  step.epoch = 1;
  step.metadata = {{"invocations", "2"}};
  step.exchange_activities = {{mox_package::ProfileExchangeActivityKind::Receive, 1, 5}};
  step.exchange_event_cycles = 12;
  app.profile_tiles.push_back({5, {step}});
  app.debug_symbols.push_back({"sym", 0x4c000});
  // kAllTiles takes the place of a tile number and must come back unchanged, although no tile in
  // the list has it.
  app.debug_regions.push_back({mox_package::kAllTiles, 0x4c000, 16, "stack"});

  const Application read = read_bytes(mox_test::encode_package(app));

  EXPECT_EQ(read.compiler_version, "test-compiler 1.0");
  ASSERT_EQ(read.tiles.size(), 2u);
  EXPECT_EQ(read.tiles[0].entry_point, 0x4c010u);
  EXPECT_EQ(read.tiles[0].command_address, 0x4c100u);
  EXPECT_EQ(read.tiles[0].diagnostic_address, 0x4c200u);
  ASSERT_EQ(read.tiles[0].segments.size(), 2u);
  EXPECT_EQ(read.tiles[0].segments[1].address, 0x50000u);
  EXPECT_EQ(read.tiles[0].segments[1].memory_size, 0x100u);
  EXPECT_EQ(read.tiles[0].segments[1].flags, 7u);
  EXPECT_EQ(
      std::string(read.tiles[0].segments[1].data.begin(), read.tiles[0].segments[1].data.end()),
      "abc");
  EXPECT_EQ(read.tiles[1].physical_tile, 5u);
  ASSERT_EQ(read.inputs.size(), 1u);
  EXPECT_EQ(read.inputs[0].dtype, "u8");
  EXPECT_EQ(read.inputs[0].shape, (std::vector<std::uint32_t>{2, 2}));
  EXPECT_EQ(read.inputs[0].slices[0].file_offset, 8u);
  EXPECT_EQ(read.outputs[0].name, "out");
  EXPECT_EQ(read.weights[0].shape, std::vector<std::uint32_t>{7});
  EXPECT_EQ(read.host_exchange.startup_mark, 9u);
  EXPECT_EQ(read.host_exchange.attach_order, (std::vector<std::uint32_t>{2, 1}));
  ASSERT_EQ(read.host_exchange.calls.size(), 1u);
  EXPECT_EQ(read.host_exchange.calls[0].invocations, 4u);
  EXPECT_EQ(read.host_exchange.calls[0].inputs[0].size, 16u);
  EXPECT_EQ(read.entry_points[0].external_syncs, 2u);
  EXPECT_EQ(read.device_config_writes[1].offset, 0x104u);
  ASSERT_EQ(read.profile_tiles.size(), 1u);
  // Compares the whole step at once, so nested metadata and exchange activities are covered
  // without separate checks.
  EXPECT_EQ(read.profile_tiles[0].steps[0], step);
  EXPECT_EQ(read.debug_symbols[0].name, "sym");
  EXPECT_EQ(read.debug_regions[0].physical_tile, mox_package::kAllTiles);
}

TEST(ApplicationRead, SegmentDataSharesTheInputInsteadOfCopying) {
  const auto bytes = as_bytes(mox_test::encode_package(mox_test::minimal_application()));
  const Application app = Application::read(bytes);
  const auto& data = app.tiles[0].segments[0].data;
  // A copy would live in an allocation of its own, outside the input's range. The end may equal
  // the input's end, because both are one past the last byte.
  EXPECT_GE(data.data(), bytes.data());
  EXPECT_LE(data.end(), bytes.end());
}

// Each case changes one field of the header 4, "mox21", 0x4c000, 0x9c000. Versions on both sides
// of 4 fail, so the version must match exactly, and the trailing blank shows that the target is
// not trimmed.
TEST(ApplicationRead, HeaderMismatchesAreIncompatible) {
  struct Case {
    const char* what;
    mox_test::PackageHeader header;
  };
  const Case cases[] = {
      {"version 3", {3, "mox21", 0x4c000, 0x9c000}},
      {"version 5", {5, "mox21", 0x4c000, 0x9c000}},
      {"target with blank", {4, "mox21 ", 0x4c000, 0x9c000}},
      {"other target", {4, "mox20", 0x4c000, 0x9c000}},
      {"base", {4, "mox21", 0x4c004, 0x9c000}},
      {"size", {4, "mox21", 0x4c000, 0x9c001}},
  };
  for (const auto& c : cases) {
    const auto failure =
        read_failure(mox_test::encode_package(mox_test::minimal_application(), c.header));
    EXPECT_EQ(failure.kind, PackageError::Kind::Invalid) << c.what;
    EXPECT_EQ(failure.message, "invalid package: incompatible package header") << c.what;
    // An empty cause shows that the mismatch is reported directly and does not wrap another
    // exception.
    EXPECT_EQ(failure.cause, "") << c.what;
  }
}

TEST(ApplicationRead, FramingFailuresAreCapnpErrorsWithTheReaderAsCause) {
  const std::string good = mox_test::encode_package(mox_test::minimal_application());
  // The inputs are no bytes at all, a message missing its last word, and a segment table whose
  // first field, the segment count minus one, is all ones. That last string needs its explicit
  // length of 8, since it would otherwise end at its first zero byte.
  for (const std::string& bytes : {std::string(), good.substr(0, good.size() - 8),
                                   std::string("\xff\xff\xff\xff\0\0\0\0", 8)}) {
    const auto failure = read_failure(bytes);
    EXPECT_EQ(failure.kind, PackageError::Kind::Capnp);
    EXPECT_THAT(failure.message, StartsWith("Cap'n Proto error: "));
    EXPECT_FALSE(failure.cause.empty());
    EXPECT_EQ(failure.message, "Cap'n Proto error: " + failure.cause);
  }
}

TEST(ApplicationRead, TrailingBytesAreIgnored) {
  // The segment table tells where the message ends, so bytes after it are never part of it.
  // Thirteen is not a multiple of the 8-byte word, so the tail need not be aligned either.
  const auto app = read_bytes(mox_test::encode_package(mox_test::minimal_application()) +
                              std::string(13, '\x7f'));
  EXPECT_EQ(app.tiles.size(), 1u);
}

// The default header is accepted, so the read gets past the header check and fails on the
// application's content.
TEST(ApplicationRead, HeaderOnlyPackageFailsValidationForLackOfTiles) {
  mox_package::Application app;
  const auto failure = read_failure(mox_test::encode_package(app));
  EXPECT_EQ(failure.kind, PackageError::Kind::Invalid);
  EXPECT_EQ(failure.message, "invalid package: application has no tiles");
}

TEST(ApplicationRead, InvocationsDefaultToOneAndZeroFailsValidation) {
  auto app = mox_test::minimal_application();
  app.host_exchange.pages = {{0, 64}};
  mox_package::HostCall call;
  call.name = "c";
  app.host_exchange.calls.push_back(call);
  mox_test::PackageMessage message(app);
  // Clearing the field on the wire stores the default, i.e. "not written".
  message.root().getHostExchange().getCalls()[0].setInvocations(1);
  // Cap'n Proto stores a number XORed with its default, so writing 1 leaves zero bits, just like a
  // field nobody set.
  EXPECT_EQ(read_bytes(message.bytes()).host_exchange.calls[0].invocations, 1u);

  // An explicit zero is stored as 0 XOR 1 = 1, so it differs from an unset field and reaches
  // validation as a real zero.
  app.host_exchange.calls[0].invocations = 0;
  EXPECT_EQ(read_failure(mox_test::encode_package(app)).message,
            "invalid package: host call c has no invocations");
}

TEST(ApplicationRead, NullHostExchangeReadsAsEmpty) {
  mox_test::PackageMessage message(mox_test::minimal_application());
  // The returned orphan is dropped at once, leaving a null pointer in the root. Reading a null
  // struct pointer yields the defaults, so its lists are empty.
  message.root().disownHostExchange();
  const auto app = read_bytes(message.bytes());
  EXPECT_TRUE(app.host_exchange.calls.empty());
  EXPECT_TRUE(app.host_exchange.pages.empty());
}

TEST(ApplicationRead, UnknownEnumerantsAreSchemaEnumErrors) {
  auto app = mox_test::minimal_application();
  mox_package::ProfileStep step;
  // One default activity gives the second half of the test an element whose kind it can overwrite.
  step.exchange_activities.push_back({});
  app.profile_tiles.push_back({0, {step}});

  mox_test::PackageMessage bad_kind(app);
  // Enums travel as plain 16-bit numbers and the setter does not check them, so the cast can write
  // a value the schema lacks. The highest kind used in the layout test, idle, is stored as 3.
  bad_kind.root().getProfileTiles()[0].getSteps()[0].setKind(
      static_cast<mox_schema::application::ProfileStepKind>(4));
  auto failure = read_failure(bad_kind.bytes());
  EXPECT_EQ(failure.kind, PackageError::Kind::SchemaEnum);
  EXPECT_THAT(failure.message, StartsWith("unknown schema enum value: "));
  EXPECT_THAT(failure.message, HasSubstr("4"));

  // Starts from a fresh message; the bad step kind in the first one would otherwise still be there
  // and could fail first.
  mox_test::PackageMessage bad_activity(app);
  bad_activity.root().getProfileTiles()[0].getSteps()[0].getExchangeActivities()[0].setKind(
      static_cast<mox_schema::application::ProfileExchangeActivityKind>(2));
  failure = read_failure(bad_activity.bytes());
  EXPECT_EQ(failure.kind, PackageError::Kind::SchemaEnum);
  EXPECT_THAT(failure.message, HasSubstr("2"));
}

TEST(ApplicationRead, TextThatIsNotUtf8IsAUtf8Error) {
  auto app = mox_test::minimal_application();
  app.inputs.push_back(mox_test::binding("xx"));
  // In order: a byte that never occurs in UTF-8, a two-byte lead without its continuation, an
  // encoded surrogate (U+D800), and a three-byte sequence cut after two bytes.
  const std::string invalid_texts[] = {"a\xff", "\xc3", "\xed\xa0\x80", "\xe2\x82"};
  for (const auto& name : invalid_texts) {
    mox_test::PackageMessage message(app);
    // Replaces the name on the wire, after encoding. The size is passed explicitly, and
    // std::string supplies the NUL that a text reader expects after the last byte.
    message.root().getInputs()[0].setName(capnp::Text::Reader(name.data(), name.size()));
    const auto failure = read_failure(message.bytes());
    EXPECT_EQ(failure.kind, PackageError::Kind::Utf8);
    EXPECT_THAT(failure.message, StartsWith("invalid UTF-8 text: "));
    EXPECT_EQ(failure.message, "invalid UTF-8 text: " + failure.cause);
  }
  // Non-ASCII text that is valid reads unchanged.
  app.inputs[0].name = "größe ✓";
  EXPECT_EQ(read_bytes(mox_test::encode_package(app)).inputs[0].name, "größe ✓");
}

TEST(ApplicationRead, LargeHonestPackageReadsBeyondTheReaderDefaultLimit) {
  // 72 MiB of segment data is more than the reader's default 64 MiB traversal limit.
  auto app = mox_test::minimal_application();
  for (std::uint32_t t = 1; t <= 18; ++t) {
    // Each big segment fills tile memory from base to end. The zero-size one at the same address
    // must not be rejected as overlapping it.
    app.tiles.push_back(
        mox_test::tile(t, {mox_test::segment(0x4c000, 0x9c000, std::string(0x9c000, 'x')),
                           mox_test::segment(0x4c000, 0)}));
  }
  for (std::uint32_t t = 19; t <= 120; ++t) {
    app.tiles.push_back(
        mox_test::tile(t, {mox_test::segment(0x4c000, 0x9c000, std::string(0x9c000, 'y'))}));
  }
  const std::string bytes = mox_test::encode_package(app);
  // Guards the premise: 120 segments of 638,976 bytes make 76,677,120 bytes, above the 67,108,864
  // of the default limit. If the package shrank below that, the test would prove nothing.
  ASSERT_GT(bytes.size(), 64u << 20);
  EXPECT_EQ(read_bytes(bytes).tiles.size(), 121u);
}

// Points pointer `slot` of every struct after the first in a struct list at the
// segment list of the first, so one list is reachable through many pointers.
TEST(ApplicationRead, PointerAliasingIsStoppedByTheTraversalLimit) {
  auto app = mox_test::minimal_application();
  std::vector<mox_package::Segment> many;
  // Zero-size segments keep the package small while still giving the list 20,000 elements to walk.
  for (int i = 0; i < 20000; ++i) many.push_back(mox_test::segment(0x4c000, 0));
  app.tiles[0].segments = many;
  for (std::uint32_t t = 1; t < 2000; ++t)
    app.tiles.push_back(mox_test::tile(t, {mox_test::segment(0x4c000, 0)}));
  mox_test::PackageMessage message(app, {}, 1u << 20);
  // The pointer arithmetic below is valid only within one segment, since a near pointer cannot
  // reach into another.
  ASSERT_EQ(message.message().getSegmentsForOutput().size(), 1u);
  auto tiles = message.root().getTiles();
  auto first_segments = tiles[0].getSegments();
  // A struct list starts with a tag word directly before its first element, so stepping back 8
  // bytes from that element's data finds it.
  const auto* tag = capnp::AnyStruct::Builder(first_segments[0]).getDataSection().begin() - 8;
  std::uint64_t tag_word = 0;
  std::memcpy(&tag_word, tag, 8);
  ASSERT_EQ(tag_word >> 2 & 0x3fffffff, 20000u);  // the list's tag word: element count
  const std::uint64_t list_words = 20000ull * 3;  // each Segment: 2 data words, 1 pointer
  for (unsigned t = 1; t < tiles.size(); ++t) {
    // A tile image has two data words and one pointer, so the pointer starts 16 bytes into the
    // struct.
    auto* pointer = capnp::AnyStruct::Builder(tiles[t]).getDataSection().begin() + 16;
    // List offsets count words from the end of the pointer to the tag, and are negative when the
    // list lies earlier.
    const auto offset = static_cast<std::int64_t>((tag - (pointer + 8)) / 8);
    // Low half: the offset above two type bits, where 1 means list; the mask keeps a negative
    // offset's sign bits out of the high half. High half: element size 7, a list with a tag, then
    // the length of 60,000 words. With 2,000 tiles sharing the list, a full walk would visit
    // 120,000,000 words.
    const std::uint64_t word = (static_cast<std::uint64_t>(offset) << 2 & 0xffffffffull) | 1 |
                               (7ull << 32) | (list_words << 35);
    std::memcpy(pointer, &word, 8);
  }
  const auto failure = read_failure(message.bytes());
  EXPECT_EQ(failure.kind, PackageError::Kind::Capnp);
  EXPECT_THAT(failure.message, HasSubstr("traversal limit"));
}

// A list of plans whose elements take no words can claim any count; counting it
// against the traversal limit ends the read before anything is made per plan.
TEST(ApplicationRead, PlansOfNoSizeAreStoppedByTheTraversalLimit) {
  auto app = mox_test::minimal_application();
  // One plan makes the root's list pointer non-null, giving the test a real pointer and tag to
  // rewrite.
  app.profile_tiles.push_back({0, {}});
  mox_test::PackageMessage message(app, {}, 1u << 20);
  ASSERT_EQ(message.message().getSegmentsForOutput().size(), 1u);
  // The plans' pointer, the tenth of the root's, right after its data.
  auto* pointer = capnp::AnyStruct::Builder(message.root()).getDataSection().end() + 9 * 8;
  std::uint64_t word = 0;
  std::memcpy(&word, pointer, 8);
  ASSERT_EQ(word & 3, 1u);  // a near list pointer
  // The low 32 bits hold a signed word offset above two type bits. Casting before the shift
  // preserves its sign, and counting starts after the pointer itself.
  auto* tag = pointer + 8 +
              8 * static_cast<std::int64_t>(static_cast<std::int32_t>(word & 0xffffffff) >> 2);
  // Keeps the low 35 bits, which are offset, type and element size, and clears the word count
  // above them.
  word &= 0x7ffffffffULL;  // the list takes no words
  std::memcpy(pointer, &word, 8);
  // The tag holds the element count above two zero type bits, here 536,870,911. Its high half
  // stays zero, so each element has no data and no pointers, and the count agrees with a list of
  // zero words.
  const std::uint64_t no_size_elements = std::uint64_t{(1u << 29) - 1} << 2;
  std::memcpy(tag, &no_size_elements, 8);
  const auto failure = read_failure(message.bytes());
  EXPECT_EQ(failure.kind, PackageError::Kind::Capnp);
  EXPECT_THAT(failure.message, HasSubstr("traversal limit"));
}

TEST(ApplicationRead, UnreadableFileIsACapnpError) {
  mox_test::TempDir dir;
  // Opening a directory for reading succeeds on Linux; the error comes when its bytes are read,
  // with number 21, EISDIR.
  auto directory = mox_base::File::open_read(dir.path());
  try {
    Application::read(std::move(directory));
    FAIL() << "read succeeded";
  } catch (const PackageError& error) {
    EXPECT_EQ(error.kind(), PackageError::Kind::Capnp);
    EXPECT_THAT(error.what(), HasSubstr("(os error 21)"));
  }
}

// Plans read from a package file are checked a window of the file at a time, unless
// the caller goes on to read every step; read from memory, where they lie. Each case
// must read the same every way: the same plans, or the same error. Three tiles plan 3,000 steps
// each, more than a window holds, in the builder's growing segments or in one.
Application large_plan_application() {
  auto app = mox_test::minimal_application();
  for (std::uint32_t t = 1; t < 3; ++t) {
    app.tiles.push_back(mox_test::tile(t, {mox_test::segment(0x4c000, 16)}));
  }
  for (std::uint32_t t = 0; t < 3; ++t) {
    std::vector<mox_package::ProfileStep> steps;
    for (std::uint32_t i = 0; i < 3000; ++i) {
      // Steps whose index is a multiple of 3 are exchanges and carry no marker. The others have
      // one unique to plan and step, such as "v1-01000" for step 1000 of tile 1, which lets a case
      // find a single place in the encoded bytes.
      auto step = i % 3 == 0 ? mox_test::exchange_step(i % 7, 100 + i, {{}, {}})
                             : mox_test::compute_step("kernel_" + std::to_string(i % 11), i % 5,
                                                      {{"m", std::to_string(i)},
                                                       {"marker", fmt::format("v{}-{:05}", t, i)}},
                                                      "layer." + std::to_string(i % 13));
      // Indices rise with position in the plan; the out-of-order case breaks this in one step.
      step.local_index = i;
      steps.push_back(std::move(step));
    }
    app.profile_tiles.push_back({t, steps});
  }
  return app;
}

// The package's bytes with the first `from` replaced by `to` of the same size, where
// it lies.
std::string replaced(std::string bytes, const std::string& from, const std::string& to) {
  // Finds the first match only, so the text searched for should be unique in the package.
  const auto at = bytes.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // Equal sizes keep later bytes where they are; otherwise offsets and the segment table would no
  // longer fit the content.
  EXPECT_EQ(from.size(), to.size());
  // The checks above do not stop the function, and replace would throw on npos.
  if (at != std::string::npos) bytes.replace(at, from.size(), to);
  return bytes;
}

// A step of the large plans, edited where it lies.
template <typename Edit>
std::string with_step(unsigned plan, unsigned step, Edit edit) {
  mox_test::PackageMessage message(large_plan_application());
  // The edit works on the builder. A number changes in place, while new text is allocated
  // elsewhere in the message.
  edit(message.root().getProfileTiles()[plan].getSteps()[step]);
  return message.bytes();
}

struct PlanReadCase {
  // Becomes part of the test's name, so it must be unique and use only letters, digits and
  // underscores.
  std::string name;
  // A function, so that a large package is built when its case runs and not when the cases are
  // registered.
  std::function<std::string()> bytes;
  // The expected error kind, or empty when the read must succeed.
  std::optional<PackageError::Kind> fails;
};

class PlanRead : public testing::TestWithParam<PlanReadCase> {};

// The plans read, or the error's kind and text.
struct PlanOutcome {
  std::vector<std::pair<std::uint32_t, std::vector<mox_package::ProfileStep>>> plans;
  // The kind's number, a space and the message; empty on success.
  std::string error;
  friend bool operator==(const PlanOutcome&, const PlanOutcome&) = default;

  static PlanOutcome of(const std::function<Application()>& read) {
    PlanOutcome outcome;
    try {
      // The loop binds to a member of the returned temporary, which keeps the whole Application
      // alive until the loop ends. Converting the steps also happens inside the try, so a
      // PackageError thrown there is recorded as well.
      for (const auto& plan : read().profile_tiles) {
        outcome.plans.emplace_back(plan.physical_tile, plan.steps.to_steps());
      }
    } catch (const PackageError& error) {
      outcome.error = std::to_string(static_cast<int>(error.kind())) + " " + error.what();
    }
    return outcome;
  }
};

TEST_P(PlanRead, FromAFileAsFromMemory) {
  const std::string bytes = GetParam().bytes();
  const PlanOutcome from_memory = PlanOutcome::of([&] { return read_bytes(bytes); });
  // Checks the reference first; otherwise file and memory could agree on the wrong result.
  if (GetParam().fails) {
    EXPECT_THAT(from_memory.error, StartsWith(std::to_string(static_cast<int>(*GetParam().fails))));
  } else {
    EXPECT_EQ(from_memory.error, "");
    EXPECT_EQ(from_memory.plans.size(), 3U);
  }
  mox_test::TempDir dir;
  mox_test::write_file(dir / "large.pkg", bytes);
  for (const auto use : {Application::PlanUse::Sizes, Application::PlanUse::Steps}) {
    // The file is opened anew for each use, because a read consumes the handle it is given.
    const PlanOutcome from_file = PlanOutcome::of(
        [&] { return Application::read(mox_base::File::open_read(dir / "large.pkg"), use); });
    // Compared separately so that a mismatch prints both texts; the full comparison below reports
    // only true or false.
    EXPECT_EQ(from_file.error, from_memory.error);
    EXPECT_TRUE(from_file == from_memory);
  }
}

// The edited steps lie deep inside the plans, so a reader that checks only the start of each would
// miss them.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanRead,
    testing::Values(
        PlanReadCase{"growing_segments",
                     [] { return mox_test::encode_package(large_plan_application()); },
                     std::nullopt},
        PlanReadCase{"one_segment",
                     [] {
                       mox_test::PackageMessage message(large_plan_application(), {}, 1U << 22);
                       return message.bytes();
                     },
                     std::nullopt},
        PlanReadCase{"text_moved_away",
                     [] { return with_step(1, 1500, [](auto step) { step.setKernel("moved"); }); },
                     std::nullopt},
        PlanReadCase{"two_byte_characters",
                     [] {
                       // Both texts take 8 bytes: the two-byte character stands in for "-0". The
                       // literal is split because the hex escape would otherwise swallow the
                       // digits after it.
                       return replaced(mox_test::encode_package(large_plan_application()),
                                       "v1-01000",
                                       "v1\xc3\xa9"
                                       "1000");
                     },
                     std::nullopt},
        PlanReadCase{"late_bad_utf8",
                     [] {
                       // Step 2900 is near the end of the last plan, so nearly all steps are good
                       // before the bad byte turns up.
                       return replaced(mox_test::encode_package(large_plan_application()),
                                       "v2-02900",
                                       "v2\xff"
                                       "02900");
                     },
                     PackageError::Kind::Utf8},
        PlanReadCase{"text_without_its_nul",
                     [] {
                       // The length of 9 takes in the terminating NUL, which the x overwrites. The
                       // text's pointer still counts that byte, so the fault is in the encoding
                       // and not in the characters.
                       return replaced(mox_test::encode_package(large_plan_application()),
                                       std::string("v1-02999\0", 9), "v1-02999x");
                     },
                     PackageError::Kind::Capnp},
        PlanReadCase{"late_bad_kind",
                     [] {
                       return with_step(2, 2500, [](auto step) {
                         step.setKind(static_cast<mox_schema::application::ProfileStepKind>(4));
                       });
                     },
                     PackageError::Kind::SchemaEnum},
        PlanReadCase{"indices_out_of_order",
                     [] { return with_step(1, 1700, [](auto step) { step.setLocalIndex(5); }); },
                     PackageError::Kind::Invalid}),
    [](const auto& info) { return info.param.name; });

TEST(ApplicationRead, ReadsFromAPipe) {
  const std::string bytes = mox_test::encode_package(mox_test::minimal_application());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The same thread writes and then reads, so the package has to fit in the pipe's buffer; a
  // larger one would block here.
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  // The write end is already closed, so the reader meets end of file instead of waiting for more.
  EXPECT_EQ(Application::read(mox_base::File(fds[0])).tiles.size(), 1u);
}

}  // namespace
