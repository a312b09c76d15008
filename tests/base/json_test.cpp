// The JSON text of every report: layout and doubles, whole trees and streamed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mox_base/json.hpp>
#include <nlohmann/json.hpp>

namespace {

// Each text has to read back as the very same double, and integral values keep a point so that a
// reader still sees a real number: 1500.0 stays "1500.0", and 1e20 is written out in full before
// its ".0".
TEST(JsonDouble, ShortestRoundTripWithIntegralValuesEndingInPointZero) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},
      {1.0, "1.0"},
      {1.5, "1.5"},
      {1500.0, "1500.0"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {2.3440647802100020, "2.344064780210002"},
      {1e20, "100000000000000000000.0"},
      {1e-7, "1e-07"},
      {-2.0, "-2.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(mox_base::json_double(value), text);
    // JSON has no number for NaN, so it is written as null. std::stod would throw on that text, so
    // only finite values are read back.
    if (std::isfinite(value)) {
      EXPECT_EQ(std::stod(text), value) << text;
    }
  }
}

TEST(PrettyJson, TwoSpaceLayoutKeepsKeyOrderAndEmptyContainers) {
  // ordered_json keeps keys in insertion order, whereas plain nlohmann::json would sort "a" before
  // "z" and hide a change of order.
  nlohmann::ordered_json value;
  value["z"] = 1;
  value["a"] = 2.0;
  value["empty"] = nlohmann::ordered_json::object();
  value["list"] = nlohmann::ordered_json::array({1, "x\"y", nullptr});
  value["none"] = nlohmann::ordered_json::array();
  value["nested"]["b"] = true;
  EXPECT_EQ(mox_base::pretty_json(value),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": 2.0,\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"x\\\"y\",\n"
            "    null\n"
            "  ],\n"
            "  \"none\": [],\n"
            "  \"nested\": {\n"
            "    \"b\": true\n"
            "  }\n"
            "}");
}

TEST(PrettyJson, MatchesNlohmannLayoutApartFromDoubles) {
  // No doubles here, since dump() spells some of them differently. 18446744073709551615 is the
  // largest 64-bit unsigned value and would be lost in a signed number or a double.
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(
      R"({"k":[{"a":1,"b":[],"c":{}},"é\u0001",18446744073709551615,-3,false]})");
  EXPECT_EQ(mox_base::pretty_json(value), value.dump(2));
}

TEST(JsonWriter, StreamsTheSameTextAsATree) {
  const auto tree = nlohmann::ordered_json::parse(
      R"({"a":[],"b":{},"c":[{"d":1.5,"e":[1,[]]},"s"],"f":-4,"g":null,"h":true})");
  std::string streamed;
  {
    mox_base::JsonWriter out(streamed);
    out.begin_object();
    out.key("a").begin_array().end_array();
    out.key("b").begin_object().end_object();
    out.key("c").begin_array();
    // Inside an array a value needs no key. Of the two end_array() calls in a row, the first
    // closes the empty inner array and the second closes "e".
    out.begin_object().key("d").real(1.5).key("e").begin_array().unsigned_number(1);
    out.begin_array().end_array().end_array().end_object();
    out.string("s").end_array();
    out.key("f").signed_number(-4).key("g").null().key("h").boolean(true);
    out.end_object();
  }
  EXPECT_EQ(streamed, mox_base::pretty_json(tree));
  EXPECT_EQ(streamed, tree.dump(2));
}

TEST(JsonString, SpelledAsThePrinterSpellsIt) {
  // The NUL case gives its length of 8, because a string built from the bare literal would end at
  // "nul".
  const std::vector<std::string> texts = {
      "",
      "add_f16_vector",
      "say \"hi\"",
      "back\\slash",
      "tab\tnew\nline\r",
      std::string("nul\0byte", 8),
      "\x01\x1f\x7f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "</script>&",
  };
  for (const auto& text : texts) {
    // The text already there must survive: the function appends and doesn't overwrite.
    std::string spelled = "prefix";
    mox_base::append_json_string(spelled, text);
    EXPECT_EQ(spelled, "prefix" + nlohmann::ordered_json(text).dump()) << text;
  }
  std::string out;
  // 0xff occurs nowhere in UTF-8, and 0xc3 opens a two-byte character that is cut off here.
  EXPECT_THROW(mox_base::append_json_string(out, "bad \xff byte"), nlohmann::json::exception);
  EXPECT_THROW(mox_base::append_json_string(out, "cut \xc3"), nlohmann::json::exception);
}

}  // namespace
