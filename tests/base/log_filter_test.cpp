// The level filter's directive syntax and matching.
#include <gtest/gtest.h>

#include <mox_base/log_filter.hpp>

namespace {

using mox_log::Filter;
using mox_log::Level;

// A bare level is the default for targets without a directive of their own; with no default, as in
// "mox_driver=trace", the others are off. A target covers itself and what follows it after "::",
// so mox_driver_x falls back to info and its Trace is refused. A target without a level lets even
// Trace through.
TEST(LogFilter, LevelsAndDirectives) {
  struct Case {
    const char* text;
    const char* target;
    Level level;
    bool enabled;
  };
  const Case cases[] = {
      {"info", "mox_package", Level::Info, true},
      {"info", "mox_package", Level::Debug, false},
      {"DEBUG", "mox_elf", Level::Debug, true},
      {"off", "mox_stack", Level::Error, false},
      {"mox_driver=trace,info", "mox_driver", Level::Trace, true},
      {"mox_driver=trace,info", "mox_driver::loader", Level::Trace, true},
      {"mox_driver=trace,info", "mox_driver_x", Level::Trace, false},
      {"mox_driver=trace,info", "mox_package", Level::Info, true},
      {"mox_driver=trace", "mox_package", Level::Error, false},
      {"mox_driver=off,debug", "mox_driver", Level::Error, false},
      {"mox=info,mox::deep=trace", "mox::deep::x", Level::Trace, true},
      {"mox_elf", "mox_elf", Level::Trace, true},
  };
  for (const auto& c : cases) {
    const auto filter = Filter::parse(c.text);
    // Fatal, because the next line dereferences the filter.
    ASSERT_TRUE(filter.has_value()) << c.text;
    EXPECT_EQ(filter->enabled(c.target, c.level), c.enabled) << c.text << " " << c.target;
  }
}

TEST(LogFilter, MalformedTextIsRejected) {
  // Among these, "info,debug" names two defaults and "a=b" has a level that does not exist.
  for (const char* text : {"", "mox=", "a=b", "=info", "info,debug", "a b=info"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << text;
  }
}

}  // namespace
