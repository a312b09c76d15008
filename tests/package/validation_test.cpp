// Application::validate: each check, its message, and the order the checks run in.
#include <gtest/gtest.h>

#include <functional>
#include <mox_package/application.hpp>
#include <mox_package/package_error.hpp>

#include "package_builder.hpp"

namespace {

using mox_package::Application;
using mox_package::HostCall;
using mox_test::binding;
using mox_test::segment;
using mox_test::tile;

// The validation message, or "" when the application is valid.
std::string validation_message(const Application& app) {
  // An empty string stands for success, so one equality check in the test covers both valid and
  // invalid cases. An exception of any other type isn't caught here and fails the test by itself.
  try {
    app.validate();
    return "";
  } catch (const mox_package::PackageError& error) {
    // These two expectations run for every rejected case. They don't stop the helper when they
    // fail, so the detail is still returned and compared with the case's message.
    EXPECT_EQ(error.kind(), mox_package::PackageError::Kind::Invalid);
    EXPECT_EQ(std::string(error.what()), "invalid package: " + error.detail());
    return error.detail();
  }
}

// Builds a call whose input slices are 4 bytes each and lie back to back on page 0: three inputs
// take offsets 0, 4 and 8. Each entry of ends is the running count of slices at the end of a
// batch, not the size of the batch. Output slices stay empty.
HostCall call(std::string name, std::size_t inputs, std::vector<std::uint32_t> ends) {
  HostCall c;
  c.name = std::move(name);
  for (std::size_t i = 0; i < inputs; ++i) c.inputs.push_back({0, i * 4, i * 4, 4});
  c.input_batch_ends = std::move(ends);
  return c;
}

// An application with one page (index 0, 64 bytes) holding the command word.
Application with_page() {
  // Sets the pages by assignment, so page 0 is the sole page. The bounds cases below rely on its
  // size of 64.
  Application app = mox_test::minimal_application();
  app.host_exchange.pages = {{0, 64}};
  return app;
}

// One row of the table. The change is applied to a fresh application from with_page, and message
// is the exact detail expected, with "" meaning that validation passes.
struct Case {
  const char* name;
  std::function<void(Application&)> change;
  const char* message;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// output instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Validation : public testing::TestWithParam<Case> {};

TEST_P(Validation, ReportsTheFirstFailure) {
  // Each case starts from its own copy, so a change can't leak into the next one.
  Application app = with_page();
  GetParam().change(app);
  EXPECT_EQ(validation_message(app), GetParam().message);
}

// A row normally breaks one rule. Rows that break two pin the order of the checks, because
// validate stops at the first failure and only its message is compared.
const Case kCases[] = {
    {"minimal", [](Application&) {}, ""},
    {"no tiles", [](Application& a) { a.tiles.clear(); }, "application has no tiles"},
    {"duplicate write",
     [](Application& a) {
       // The values differ, but the address alone decides what counts as a duplicate.
       a.device_config_writes = {{0x100, 1}, {0x100, 2}};
     },
     "unaligned or duplicate device configuration write"},
    {"unaligned write",
     [](Application& a) {
       // 0x102 isn't a multiple of 4, while 0x100 and 0x104 are accepted below.
       a.device_config_writes = {{0x102, 1}};
     },
     "unaligned or duplicate device configuration write"},
    {"adjacent writes",
     [](Application& a) {
       a.device_config_writes = {{0x100, 1}, {0x104, 2}};
     },
     ""},
    {"writes before tiles",
     [](Application& a) {
       // Two rules are broken here: address 0x1 is unaligned and the tile is duplicated. The write
       // error must win.
       a.device_config_writes = {{0x1, 1}};
       a.tiles.push_back(a.tiles[0]);
     },
     "unaligned or duplicate device configuration write"},
    {"segment filling tile memory",
     [](Application& a) { a.tiles[0].segments = {segment(0x4c000, 0x9c000)}; }, ""},
    {"segment one byte past the end",
     [](Application& a) { a.tiles[0].segments = {segment(0x4c000, 0x9c001)}; },
     "invalid segment on tile 0: address=0x4c000 end=0xe8001 memory_size=638977 data_size=0"},
    {"segment below the base", [](Application& a) { a.tiles[0].segments = {segment(0x4bfff, 1)}; },
     "invalid segment on tile 0: address=0x4bfff end=0x4c000 memory_size=1 data_size=0"},
    {"segment address overflow",
     [](Application& a) { a.tiles[0].segments = {segment(0xfffffff0, 0x20)}; },
     "segment address overflow"},
    {"data longer than memory size",
     [](Application& a) {
       // The tile sits at index 0 but has physical number 7, so the message shows that errors name
       // the physical tile and not the position in the list.
       a.tiles[0].physical_tile = 7;
       a.tiles[0].segments = {segment(0x4c000, 8, std::string(16, 'x'))};
     },
     "invalid segment on tile 7: address=0x4c000 end=0x4c008 memory_size=8 data_size=16"},
    {"touching segments",
     [](Application& a) {
       // The ranges are half-open: 0x4c000..0x4c010 ends where 0x4c010..0x4c020 begins. They are
       // listed in descending order, which must be allowed too.
       a.tiles[0].segments = {segment(0x4c010, 0x10), segment(0x4c000, 0x10)};
     },
     ""},
    {"overlapping segments",
     [](Application& a) {
       // Both ranges hold the byte 0x4c00f. The message names the lower segment first although
       // it's listed second.
       a.tiles[0].segments = {segment(0x4c00f, 0x10), segment(0x4c000, 0x10)};
     },
     "overlapping segments on tile 0: 0x4c000..0x4c010 and 0x4c00f..0x4c01f"},
    {"zero-size segment inside another",
     [](Application& a) {
       // A segment of size 0 covers no byte, so it can lie strictly inside another without
       // overlapping it.
       a.tiles[0].segments = {segment(0x4c000, 0x10), segment(0x4c008, 0)};
     },
     ""},
    {"duplicate tile before its segments",
     [](Application& a) { a.tiles.push_back(tile(0, {segment(0xfffffff0, 0x20)})); },
     "duplicate physical tile 0"},
    {"tile without segments", [](Application& a) { a.tiles.push_back(tile(1, {})); }, ""},
    {"plan for unknown tile",
     [](Application& a) {
       a.profile_tiles.push_back({3, {}});
     },
     "invalid tile profile plan"},
    {"two plans for one tile",
     [](Application& a) {
       a.profile_tiles = {{0, {}}, {0, {}}};
     },
     "invalid tile profile plan"},
    {"plan indices with a gap",
     [](Application& a) {
       mox_package::ProfileStep first, second;
       // The first step keeps its default index and the second jumps to 2, so the indices don't
       // follow one another.
       second.local_index = 2;
       a.profile_tiles = {{0, {first, second}}};
     },
     "invalid tile profile plan"},
    {"debug symbol without name",
     [](Application& a) {
       a.debug_symbols = {{"", 1}};
     },
     "invalid package debug map"},
    {"debug region on every tile",
     [](Application& a) {
       // kAllTiles stands in place of a physical tile number and must not be looked up among the
       // application's tiles.
       a.debug_regions = {{mox_package::kAllTiles, 0x4c000, 4, "r"}};
     },
     ""},
    {"debug region on unknown tile",
     [](Application& a) {
       a.debug_regions = {{9, 0x4c000, 4, "r"}};
     },
     "invalid package debug map"},
    {"debug region of size 0",
     [](Application& a) {
       // Unlike a segment, a debug region must not be empty.
       a.debug_regions = {{0, 0x4c000, 0, "r"}};
     },
     "invalid package debug map"},
    {"debug region overflowing",
     [](Application& a) {
       // 0xfffffff0 + 0x20 is 0x100000010, which no longer fits in 32 bits. A wrapped end of 0x10
       // would look small.
       a.debug_regions = {{0, 0xfffffff0, 0x20, "r"}};
     },
     "invalid package debug map"},
    {"binding reusing an input name",
     [](Application& a) {
       // Inputs and outputs share one set of names, so a name can't be used once in each list.
       a.inputs = {binding("x")};
       a.outputs = {binding("x")};
     },
     "empty or duplicate binding x"},
    {"binding without name", [](Application& a) { a.weights = {binding("")}; },
     "empty or duplicate binding "},
    {"binding slice too large",
     [](Application& a) {
       // The size is 2^32, one more than 32 bits can hold. It has a message of its own, ahead of
       // the memory bounds.
       a.inputs = {binding("big", {{0, 0x4c000, 0, 0x100000000ull}})};
     },
     "binding big slice is too large"},
    {"binding address overflow",
     [](Application& a) {
       a.inputs = {binding("o", {{0, 0xfffffff0, 0, 0x20}})};
     },
     "binding address overflow"},
    {"binding slice on tile without image",
     [](Application& a) {
       a.outputs = {binding("y", {{4, 0x4c000, 0, 4}})};
     },
     "binding y references invalid tile memory"},
    {"binding slice past tile memory",
     [](Application& a) {
       // 0xe7ffc + 8 is 0xe8004, four bytes past the end of tile memory at 0xe8000.
       a.outputs = {binding("y", {{0, 0xe7ffc, 0, 8}})};
     },
     "binding y references invalid tile memory"},
    {"duplicate page index",
     [](Application& a) {
       a.host_exchange.pages = {{0, 8}, {0, 8}};
     },
     "invalid host page table"},
    {"attach order naming missing page", [](Application& a) { a.host_exchange.attach_order = {1}; },
     "invalid host page table"},
    {"pages without calls ignore the command page",
     [](Application& a) { a.host_exchange.command_page = 9; }, ""},
    {"command word outside its page",
     [](Application& a) {
       // The word would end at 61 + 4 = 65 in a page of 64 bytes. The call is needed as well,
       // since the command page is ignored when there are no calls.
       a.host_exchange.command_offset = 61;
       a.host_exchange.calls = {call("c", 0, {})};
     },
     "invalid host startup protocol"},
    {"command word at the end of its page",
     [](Application& a) {
       // 60 + 4 is exactly 64, the last offset that fits.
       a.host_exchange.command_offset = 60;
       a.host_exchange.calls = {call("c", 0, {})};
     },
     ""},
    {"command offset overflowing",
     [](Application& a) {
       // Adding 4 to this offset wraps around to 2, so a plain comparison of the sum with the page
       // size would accept it.
       a.host_exchange.command_offset = UINT64_MAX - 1;
       a.host_exchange.calls = {call("c", 0, {})};
     },
     "invalid host startup protocol"},
    {"batches 1, 3 of 3",
     [](Application& a) {
       // The first batch holds slice 0 and the second slices 1 and 2. The last boundary equals the
       // slice count.
       a.host_exchange.calls = {call("c", 3, {1, 3})};
     },
     ""},
    {"batches 2, 2",
     [](Application& a) {
       // Boundaries must strictly increase. The repeated 2 would make an empty batch and is
       // reported before the uncovered third slice.
       a.host_exchange.calls = {call("c", 3, {2, 2})};
     },
     "host call c has invalid input batch boundary 2"},
    {"batches 1, 2 of 3",
     [](Application& a) {
       a.host_exchange.calls = {call("c", 3, {1, 2})};
     },
     "host call c input batches cover 2 of 3 slices"},
    {"no batches for 3 slices", [](Application& a) { a.host_exchange.calls = {call("c", 3, {})}; },
     "host call c input batches cover 0 of 3 slices"},
    {"batch beyond the slices", [](Application& a) { a.host_exchange.calls = {call("c", 1, {2})}; },
     "host call c has invalid input batch boundary 2"},
    {"output batches checked after inputs",
     [](Application& a) {
       // The input boundary is valid, so the checks get as far as the outputs. The call has no
       // output slices, which puts boundary 1 out of range.
       auto c = call("c", 1, {1});
       c.output_batch_ends = {1};
       a.host_exchange.calls = {c};
     },
     "host call c has invalid output batch boundary 1"},
    {"no invocations before batches",
     [](Application& a) {
       // The boundaries 2, 2 are wrong as well, but the missing invocations must be reported
       // first.
       auto c = call("c", 3, {2, 2});
       c.invocations = 0;
       a.host_exchange.calls = {c};
     },
     "host call c has no invocations"},
    {"slice on missing page",
     [](Application& a) {
       auto c = call("c", 1, {1});
       c.inputs[0].page = 5;
       a.host_exchange.calls = {c};
     },
     "host call c references missing page"},
    {"slice ending at page end",
     [](Application& a) {
       auto c = call("c", 1, {1});
       c.inputs[0] = {0, 60, 0, 4};
       a.host_exchange.calls = {c};
     },
     ""},
    {"slice one byte past page end",
     [](Application& a) {
       auto c = call("c", 1, {1});
       c.inputs[0] = {0, 61, 0, 4};
       a.host_exchange.calls = {c};
     },
     "host call c exceeds page bounds"},
    {"slice offset overflowing",
     [](Application& a) {
       // UINT64_MAX + 2 wraps to 1, which would pass a check on the sum alone.
       auto c = call("c", 1, {1});
       c.inputs[0] = {0, UINT64_MAX, 0, 2};
       a.host_exchange.calls = {c};
     },
     "host call c exceeds page bounds"},
};

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique
// within the suite. Every other character becomes an underscore, so "batches 2, 2" turns into
// "batches_2__2". Two case names that differ only in punctuation would clash.
INSTANTIATE_TEST_SUITE_P(Checks, Validation, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c) {
                             // The cast matters because std::isalnum is undefined for negative
                             // char values other than EOF.
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

TEST(HostBatchEnds, CallWithoutSlicesNeedsNoBoundaries) {
  HostCall c;
  c.name = "n";
  // The batch check is called directly here. With zero slices an empty boundary list already
  // covers everything, so it must not throw.
  EXPECT_NO_THROW(mox_package::validate_host_batch_ends(c, "output", {}, 0));
}

}  // namespace
