// The viewer's data document and the page built around it.
#include "profile_document.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "profile_builder.hpp"
#include "profile_page.hpp"
#include "run_cli.hpp"

namespace {

using mox_package::ProfileExchangeActivityKind;
using mox_package::ProfileMetadata;
using mox_test::ProfileBuilder;
using nlohmann::ordered_json;

// The activity set of one send from `start` to 9, as the document writes it.
std::string one_send_text(std::uint32_t start) { return "[[0," + std::to_string(start) + ",9]]"; }

// Parsing also proves that the text is valid JSON, as parse throws otherwise. The ordered type
// keeps members as written, which the check of key order depends on.
ordered_json document_of(const mox_package::ProfileReport& report) {
  return ordered_json::parse(mox_stack::profile_document(report));
}

TEST(ProfileDocument, EmptyReportHasEveryMemberInByteOrder) {
  // Compared as text, so spacing and member order count too, which a comparison of parsed values
  // could hide.
  EXPECT_EQ(mox_stack::profile_document(ProfileBuilder(0).build()),
            R"({"activitySets":[],"clockHz":0,"metadata":[],"metadataSets":[],"sampleCount":0,)"
            R"("steps":[],"strings":[],"tileCount":0,"tiles":[]})");
}

TEST(ProfileDocument, InternsInFirstAppearanceOrderAndSharesEqualSteps) {
  // The same pairs in a different order must count as two metadata sets.
  const std::vector<ProfileMetadata> ab = {{"a", "1"}, {"b", "2"}};
  const std::vector<ProfileMetadata> ba = {{"b", "2"}, {"a", "1"}};
  auto exchange = mox_test::exchange_step(3, 70, {{ProfileExchangeActivityKind::Receive, 5, 9}}, 1);
  // Tile 9 first starts at 1000 and tile 4 at 990, so 990 is the origin. The sample starting at 10
  // is not the first of its tile and doesn't lower it: its offset is 10 - 990, which wraps to
  // 4294966316, and its duration 5 - 10 wraps to 4294967291. Tile 5 has no samples but must still
  // be listed.
  const auto report = ProfileBuilder(1000)
                          .tile(9)
                          .sample(mox_test::compute_step("k", 2, ab, "op"), 1000, 1100)
                          .sample(exchange, 1100, 1200)
                          .tile(4)
                          .sample(mox_test::compute_step("k", 2, ab, "op"), 990, 1000)
                          .sample(mox_test::compute_step("k", 2, ba, "op"), 1000, 1010)
                          .sample(mox_test::compute_step("k", 2, {}, "a"), 10, 5)
                          .tile(5)
                          .build();
  const auto doc = document_of(report);
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"activitySets", "clockHz", "metadata", "metadataSets",
                                      "sampleCount", "steps", "strings", "tileCount", "tiles"}));
  // Within a step, metadata texts come first, then the operation, then the kernel. The empty
  // string is the kernel of the exchange step, and the later operation "a" adds nothing because it
  // reuses index 0.
  EXPECT_EQ(doc["strings"], ordered_json::parse(R"(["a","1","b","2","op","k","exchange",""])"));
  // Keys and values lie flat as string indices: 0,1,2,3 for a=1, b=2 and then 2,3,0,1 for the
  // reverse order.
  EXPECT_EQ(doc["metadata"], ordered_json::parse("[0,1,2,3,2,3,0,1]"));
  // Each entry is a start in the flat list and a number of pairs. The empty set starts at 4
  // because four numbers had been written when it first appeared, and the reversed set starts
  // there too, with two pairs.
  EXPECT_EQ(doc["metadataSets"], ordered_json::parse("[[0,2],[4,0],[4,2]]"));
  // The numbers are phase, epoch, operation, kernel, metadata set, kind and event cycles, with
  // kind 1 for compute and 0 for exchange. Five samples give four steps, as tiles 9 and 4 share
  // the first.
  EXPECT_EQ(doc["steps"], ordered_json::parse("[[2,0,4,5,0,1,0],[3,1,6,7,1,0,70],[2,0,4,5,2,1,0],"
                                              "[2,0,0,5,1,1,0]]"));
  // Activities are referred to by the fourth number of a sample, not by its step. Set 0 is the
  // empty one because a compute step came first, and the leading 1 in the other marks a receive.
  EXPECT_EQ(doc["activitySets"], ordered_json::parse("[[],[[1,5,9]]]"));
  EXPECT_EQ(doc["clockHz"], 1000);
  EXPECT_EQ(doc["sampleCount"], 5);
  EXPECT_EQ(doc["tileCount"], 3);
  // Offsets count from the earliest first start (990); durations wrap like the counter.
  EXPECT_EQ(doc["tiles"], ordered_json::parse(R"([
    {"physicalTile":9,"samples":[[0,10,100,0],[1,110,100,1]]},
    {"physicalTile":4,"samples":[[0,0,10,0],[2,10,10,0],[3,4294966316,4294967291,0]]},
    {"physicalTile":5,"samples":[]}])"));
}

// Steps are read straight from their words where they lie as the writer lays them
// out, and field by field elsewhere: a report reads to the same document whichever
// way its steps lie, here all through far pointers, and with names that repeat in
// steps that differ (so names found again by their bytes are used).
TEST(ProfileDocument, IsTheSameWhereverTheStepsLie) {
  // Six tiles of 20 samples draw on four operations and two kernels, so names recur in steps that
  // differ by phase, epoch or activities.
  ProfileBuilder builder(1000);
  for (std::uint32_t tile = 0; tile < 6; ++tile) {
    builder.tile(tile);
    for (std::uint32_t i = 0; i < 20; ++i) {
      const std::string op = "op" + std::to_string((i + tile) % 4);
      // The key needs escaping in the output and its value is empty, so both cases go through each
      // way of reading.
      const std::vector<ProfileMetadata> meta = {{"m", std::to_string(i % 3)}, {"n<&>", ""}};
      if (i % 3 == 0) {
        builder.sample(mox_test::compute_step("k" + std::to_string(i % 2), i % 5, meta, op),
                       100 * i, 100 * i + 50);
      } else {
        builder.sample(mox_test::exchange_step(i, 7 * tile + i,
                                               {{ProfileExchangeActivityKind::Receive, tile, i},
                                                {ProfileExchangeActivityKind::Send, i, i + tile}},
                                               i % 2),
                       100 * i, 100 * i + 50 + tile);
      }
    }
  }
  // This text is the reference: the report read back from the writer's own layout.
  const std::string bytes = mox_test::written_bytes(builder.build());
  const std::string document = mox_stack::profile_document(mox_test::read_profile_bytes(bytes));
  // The same content in eight-word segments must give identical text, including the order in which
  // strings and steps are numbered.
  EXPECT_EQ(
      mox_stack::profile_document(mox_test::read_profile_bytes(mox_test::in_small_segments(bytes))),
      document);
  // build() makes a new report from the same samples, so this also covers one that was not read
  // from bytes.
  EXPECT_EQ(mox_stack::profile_document(builder.build()), document);
}

// Text is padded with zeros to 8-byte words. "a" fills one word and "b", seven zeros, "c" fills
// two; in the second step the longer text is the operation and the shorter one the kernel. The
// words agree, and just the lengths tell the steps apart. The s suffix keeps the embedded zeros,
// where a plain literal would end at the first.
TEST(ProfileDocument, TextsThatLieInEqualWordsStayApart) {
  using namespace std::string_literals;
  // Both steps' operation and kernel lie in the same three words: a, b, c.
  const auto report = ProfileBuilder(1000)
                          .tile(0)
                          .sample(mox_test::compute_step("b\0\0\0\0\0\0\0c"s, 0, {}, "a"), 0, 10)
                          .sample(mox_test::compute_step("c", 0, {}, "a\0\0\0\0\0\0\0b"s), 10, 20)
                          .build();
  const std::string bytes = mox_test::written_bytes(report);
  const std::string document = mox_stack::profile_document(mox_test::read_profile_bytes(bytes));
  EXPECT_EQ(
      mox_stack::profile_document(mox_test::read_profile_bytes(mox_test::in_small_segments(bytes))),
      document);
  // Merging the steps by their words alone would give 1 here.
  EXPECT_EQ(ordered_json::parse(document)["steps"].size(), 2U);
}

// Large documents intern and write on several threads, each part into its own place.
TEST(ProfileDocument, LargeDocumentsKeepEverySampleInItsPlace) {
  struct Expected {
    std::uint32_t offset, duration, send;  // send: the activity's start, or none
  };
  // Cannot clash with a real start, as those are i % 7 and so at most 6.
  constexpr std::uint32_t kNone = ~0U;
  ProfileBuilder builder(1000);
  std::vector<std::vector<Expected>> expected;
  for (std::uint32_t tile = 0; tile < 9; ++tile) {
    // Physical numbers run down from 100 to 92, so sorting tiles by number would show up as a
    // wrong order.
    builder.tile(100 - tile);
    expected.emplace_back();
    // Tile 0 gets 3000 samples, tile 3 gets 12003 and tile 8 gets 27008, about 120,000 in total.
    // Uneven sizes make a wrong start position for a tile's part visible.
    const std::uint32_t count = tile == 4 ? 0 : 3000 * (tile + 1) + tile;  // uneven, one empty
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t start = 7 * i + tile;
      // One sample in three is an exchange. Since 3 and 7 share no factor, all seven activity
      // starts occur.
      if (i % 3 == 0) {
        builder.sample(
            mox_test::exchange_step(1, 9, {{ProfileExchangeActivityKind::Send, i % 7, 9}}), start,
            start + i % 13);
        expected.back().push_back({start, i % 13, i % 7});
      } else {
        builder.sample(mox_test::compute_step("k", i % 5), start, start + i % 13);
        expected.back().push_back({start, i % 13, kNone});
      }
    }
  }
  const auto document = document_of(builder.build());
  const auto& tiles = document["tiles"];
  ASSERT_EQ(tiles.size(), expected.size());
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    EXPECT_EQ(tiles[t]["physicalTile"], 100 - t);
    const auto& samples = tiles[t]["samples"];
    // A fatal check, because the loop below indexes both lists with the same i.
    ASSERT_EQ(samples.size(), expected[t].size()) << t;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // The origin is 0: tile 0 starts at cycle 0.
      ASSERT_EQ(samples[i][1], expected[t][i].offset) << t << " " << i;
      ASSERT_EQ(samples[i][2], expected[t][i].duration) << t << " " << i;
      // The activity set is looked up through the sample's index instead of expecting a fixed
      // number, so the test doesn't depend on how the sets are numbered.
      const auto& activities = document["activitySets"][samples[i][3].get<std::size_t>()];
      if (expected[t][i].send == kNone) {
        ASSERT_TRUE(activities.empty()) << t << " " << i;
      } else {
        ASSERT_EQ(activities, ordered_json::parse(one_send_text(expected[t][i].send)))
            << t << " " << i;
      }
    }
  }
}

// The origin is 0xfffffff0 although 8 is the smaller number, because the counter wrapped between
// the two starts. Tile 1 then lies 16 + 8 = 24 cycles later, and the first sample lasts 16 + 16 =
// 32 cycles.
TEST(ProfileDocument, OffsetsWrapAcrossTheCounterWrap) {
  const auto report = ProfileBuilder()
                          .tile(0)
                          .sample(mox_test::compute_step("k"), 0xfffffff0u, 0x10u)
                          .tile(1)
                          .sample(mox_test::compute_step("k"), 0x8u, 0x20u)
                          .build();
  EXPECT_EQ(document_of(report)["tiles"],
            ordered_json::parse(R"([{"physicalTile":0,"samples":[[0,0,32,0]]},
                                    {"physicalTile":1,"samples":[[0,24,24,0]]}])"));
}

TEST(ProfileDocument, NumbersOfEveryLengthAreWrittenWhole) {
  // Besides 0 and the 32-bit maximum, the values lie around each power of ten, such as 99, 100 and
  // 101, where the number of digits changes.
  std::vector<std::uint32_t> durations = {0, 4294967295U};
  for (std::uint32_t power = 10; power <= 1000000000U; power *= 10) {
    durations.insert(durations.end(), {power - 1, power, power + 1});
    // The next power, 10000000000, doesn't fit in 32 bits, so the loop ends before multiplying.
    if (power == 1000000000U) break;
  }
  ProfileBuilder builder(1000);
  builder.tile(0);
  for (const std::uint32_t duration : durations) {
    builder.sample(mox_test::compute_step("k"), 0, duration);
  }
  const auto samples = document_of(builder.build())["tiles"][0]["samples"];
  ASSERT_EQ(samples.size(), durations.size());
  for (std::size_t i = 0; i < durations.size(); ++i) {
    // Equal steps share index 0, and so do their empty activity sets, so the duration is the one
    // number that varies.
    EXPECT_EQ(samples[i], ordered_json::array({0, 0, durations[i], 0})) << durations[i];
  }
}

// Counts are written by the same digit groups as cycles, and past 32 bits whole.
TEST(ProfileDocument, ClocksOfEveryWidthAreWrittenWhole) {
  // The values include the smallest number of nine digits, the largest that fits in 32 bits and
  // the first that doesn't, up to the 64-bit maximum.
  for (const std::uint64_t clock_hz :
       {std::uint64_t{0}, std::uint64_t{100'000'000}, std::uint64_t{4'294'967'295},
        std::uint64_t{4'294'967'296}, std::uint64_t{1'000'000'000'000},
        std::numeric_limits<std::uint64_t>::max()}) {
    const auto text = mox_stack::profile_document(ProfileBuilder(clock_hz).build());
    // The text on both sides of the number is part of the search, so a missing or extra digit
    // fails.
    EXPECT_NE(text.find(",\"clockHz\":" + std::to_string(clock_hz) + ",\"metadata\""),
              std::string::npos)
        << text;
  }
}

TEST(ProfileDocument, NamesCannotCloseTheScriptElement) {
  // Holds a closing script tag, quotes, a backslash, control characters and a two-byte UTF-8
  // letter. The space after \x01 also ends that escape, which would otherwise take in following
  // hex digits.
  const std::string hostile = "</script><img src=x onerror=alert(1)> \"q\" & \\ \n\x01 \xc3\xa9";
  const auto report =
      ProfileBuilder()
          .tile(0)
          .sample(mox_test::compute_step(hostile, 0, {{"<b>", "&amp;"}}, hostile), 0, 1)
          .build();
  const auto text = mox_stack::profile_document(report);
  // These characters must be absent from the entire document, metadata included, since an HTML
  // parser looks for the closing tag without regard to JSON strings.
  EXPECT_EQ(text.find_first_of("<>&"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(\u003c/script\u003e\u003cimg src=x onerror=alert(1)\u003e \"q\" )"
                      R"(\u0026 \\ \n\u0001 )"),
            std::string::npos)
      << text;
  // Decoding must give back the original texts. The long one appears once because operation and
  // kernel are equal.
  EXPECT_EQ(ordered_json::parse(text)["strings"], ordered_json::array({"<b>", "&amp;", hostile}));
}

// The byte 0xff can't occur in UTF-8. The error must come out of the page function as well,
// instead of a page with damaged text.
TEST(ProfileDocument, TextThatIsNotUtf8IsAnError) {
  const auto report =
      ProfileBuilder().tile(0).sample(mox_test::compute_step("bad\xff"), 0, 1).build();
  EXPECT_THROW(mox_stack::profile_document(report), nlohmann::json::exception);
  EXPECT_THROW(mox_stack::render_profile_html(report), nlohmann::json::exception);
}

TEST(ProfilePage, IsTheTemplateWithItsPlaceholderReplaced) {
  const auto template_text = mox_test::read_text(MOX_VIEWER_PAGE);
  const auto at = template_text.find("__PROFILE_JSON__");
  // Fatal, because without the placeholder the substr calls below would make no sense.
  ASSERT_NE(at, std::string::npos);
  const auto report = ProfileBuilder().tile(3).sample(mox_test::compute_step("k"), 5, 9).build();
  const auto page = mox_stack::render_profile_html(report);
  // Text before and after the placeholder must survive byte for byte, so the expected page is
  // assembled from the template itself.
  EXPECT_EQ(page, template_text.substr(0, at) + mox_stack::profile_document(report) +
                      template_text.substr(at + std::strlen("__PROFILE_JSON__")));
  // The comparison above would hold wherever the placeholder stood; this one requires it to be the
  // value assigned to DATA.
  EXPECT_NE(page.find("const DATA = {\"activitySets\":"), std::string::npos);
}

// A new text gets the current size of `strings` as its index. The empty text counts as an entry
// like others, and the repeated "b" adds none, so "a" gets 2.
TEST(InternString, ReturnsTheFirstIndexOfEachText) {
  std::vector<std::string> strings;
  mox_stack::StringIndices indices;
  EXPECT_EQ(mox_stack::intern_string(strings, indices, "b"), 0U);
  EXPECT_EQ(mox_stack::intern_string(strings, indices, ""), 1U);
  EXPECT_EQ(mox_stack::intern_string(strings, indices, "b"), 0U);
  EXPECT_EQ(mox_stack::intern_string(strings, indices, "a"), 2U);
  EXPECT_EQ(strings, (std::vector<std::string>{"b", "", "a"}));
}

}  // namespace
