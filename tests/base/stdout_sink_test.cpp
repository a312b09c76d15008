// The event sink's JSON lines: layout, every value type, text that is not UTF-8 and
// repeated field names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <mox_base/log_filter.hpp>
#include <mox_base/stdout_sink.hpp>
#include <regex>
#include <string>

namespace {

// What one event writes to standard output through a JSON sink.
template <typename Emit>
std::string json_line_of(Emit emit) {
  std::FILE* capture = std::tmpfile();
  // Not ASSERT_NE: a fatal assertion returns without a value, which a function returning a string
  // cannot do.
  EXPECT_NE(capture, nullptr);
  // Text still buffered in stdout, such as the test runner's own, must leave before the descriptor
  // is switched, or it would end up in the capture.
  std::fflush(stdout);
  // The copy keeps the real standard output open, so that it can be put back on the same
  // descriptor afterwards.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(capture), STDOUT_FILENO);
  mox_log::install(mox_log::make_stdout_sink(mox_log::Format::Json, false),
                   std::make_shared<mox_log::Filter>(*mox_log::Filter::parse("trace")));
  emit();
  mox_log::uninstall();
  // Flushed while the descriptor still points at the capture; after the switch back, buffered
  // output would go to the real standard output.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string text;
  // The redirected descriptor shares its file offset with the capture, so after the event is
  // written the offset stands at the end.
  std::rewind(capture);
  // c is an int so that the byte 0xff stays distinct from EOF.
  for (int c; (c = std::fgetc(capture)) != EOF;) text += static_cast<char>(c);
  std::fclose(capture);
  return text;
}

TEST(StdoutSink, JsonLineLayout) {
  const std::string line =
      json_line_of([] { mox_log::emit("mox_test", mox_log::Level::Warn, "ready", {}); });
  // regex_match covers the whole text, so this also proves that there is exactly one line and that
  // the target "mox_test" is not in it.
  const std::regex layout(
      R"(\{"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z","level":"WARN","fields":\{"message":"ready"\}\}\n)");
  EXPECT_TRUE(std::regex_match(line, layout)) << line;
}

TEST(StdoutSink, JsonFieldValues) {
  struct Case {
    const char* what;
    mox_log::Level level;
    std::string message;
    std::string field;
    mox_log::Value value;
    std::string fields;  // the "fields" object as written
  };
  // Bytes that are not UTF-8 each become U+FFFD here: in "\xc3(\x80z" the 0xc3 lacks its second
  // byte and the 0x80 has no first one, while "(" and "z" stay. Reals are spelled differently from
  // json_double(): 1e20 is 1e+20. A field named message replaces the event's text.
  const Case cases[] = {
      {"text", mox_log::Level::Info, "m", "k", std::string("a\"b\\c\n\x01\x7f"),
       R"({"message":"m","k":"a\"b\\c\n\u0001)"
       "\x7f\"}"},
      {"UTF-8 kept", mox_log::Level::Info, "\xc3\xa9", "k", std::string("\xe2\x82\xac"),
       "{\"message\":\"\xc3\xa9\",\"k\":\"\xe2\x82\xac\"}"},
      {"not UTF-8", mox_log::Level::Error, "a\xff", "k", std::string("\xc3(\x80z"),
       "{\"message\":\"a\xef\xbf\xbd\",\"k\":\"\xef\xbf\xbd(\xef\xbf\xbdz\"}"},
      {"signed", mox_log::Level::Debug, "m", "n", std::numeric_limits<std::int64_t>::min(),
       R"({"message":"m","n":-9223372036854775808})"},
      {"unsigned", mox_log::Level::Trace, "m", "n", std::numeric_limits<std::uint64_t>::max(),
       R"({"message":"m","n":18446744073709551615})"},
      {"flag", mox_log::Level::Info, "m", "f", false, R"({"message":"m","f":false})"},
      {"real", mox_log::Level::Info, "m", "x", 0.1, R"({"message":"m","x":0.1})"},
      {"integral real", mox_log::Level::Info, "m", "x", 1e20, R"({"message":"m","x":1e+20})"},
      {"whole real", mox_log::Level::Info, "m", "x", 2.0, R"({"message":"m","x":2.0})"},
      {"NaN", mox_log::Level::Info, "m", "x", std::numeric_limits<double>::quiet_NaN(),
       R"({"message":"m","x":null})"},
      {"a field named message", mox_log::Level::Info, "m", "message", std::string("n"),
       R"({"message":"n"})"},
  };
  for (const Case& c : cases) {
    const std::string line = json_line_of([&] {
      std::visit(
          [&](const auto& v) {
            mox_log::emit("mox_test", c.level, c.message, {{c.field, v}});
          },
          c.value);
    });
    // The literal is 9 characters long, hence the offset below. The closing "}" added there
    // belongs to the line's outer object.
    const std::size_t at = line.find(R"("fields":)");
    ASSERT_NE(at, std::string::npos) << c.what << ": " << line;
    EXPECT_EQ(line.substr(at + 9), c.fields + "}\n") << c.what;
  }
}

TEST(StdoutSink, RepeatedFieldKeepsItsPlaceAndTakesTheLastValue) {
  const std::string line = json_line_of([] {
    // The second "a" replaces 1 with "x", of another type, but stays ahead of "b".
    mox_log::emit("mox_test", mox_log::Level::Info, "m", {{"a", 1}, {"b", 2}, {"a", "x"}});
  });
  EXPECT_NE(line.find(R"("fields":{"message":"m","a":"x","b":2}})"), std::string::npos) << line;
}

}  // namespace
