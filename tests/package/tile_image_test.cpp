// Application::tile_image: flat images from segments, zero fill, failures.
#include <gtest/gtest.h>

#include <mox_base/log.hpp>
#include <mox_base/log_filter.hpp>
#include <mox_package/application.hpp>
#include <mox_package/package_error.hpp>

#include "log_recorder.hpp"
#include "package_builder.hpp"

namespace {

using mox_test::segment;
using mox_test::tile;

// Checks how Application::tile_image lays a tile's segments into one flat byte vector. The image
// starts at the lowest segment address, reaches to the furthest segment end, and is zero wherever
// no data was given. The tests build tiles by hand, compare whole images, and also cover the
// errors and the log event.
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST(TileImage, ShortDataIsFollowedByZeros) {
  auto app = mox_test::minimal_application();
  app.tiles = {tile(3, {segment(0x4c010, 0x100, std::string(16, '\x11'))})};
  auto expected = bytes_of(std::string(16, '\x11'));
  expected.resize(0x100, 0);
  EXPECT_EQ(app.tile_image(3), expected);
}

TEST(TileImage, GapsBetweenSegmentsAreZeroAndOrderDoesNotMatter) {
  auto app = mox_test::minimal_application();
  app.tiles = {tile(0, {segment(0x4c100, 0x20, "BB"), segment(0x4c010, 0x10, "AA")})};
  const auto image = app.tile_image(0);
  // From base 0x4c010 to the higher segment's end at 0x4c120 is 0x110 bytes, although that segment
  // is listed first.
  ASSERT_EQ(image.size(), 0x110u);
  std::vector<std::uint8_t> expected(0x110, 0);
  expected[0] = 'A';
  expected[1] = 'A';
  // 0x4c100 minus the base 0x4c010 is 0xf0.
  expected[0xf0] = 'B';
  expected[0xf1] = 'B';
  EXPECT_EQ(image, expected);
}

TEST(TileImage, ZeroSizeSegmentGivesEmptyImageButSetsTheBase) {
  auto app = mox_test::minimal_application();
  app.tiles = {tile(0, {segment(0x4c000, 0)})};
  EXPECT_TRUE(app.tile_image(0).empty());
  // The empty segment still lowers the base to 0x4c000, so "xy" lands at offset 8 behind eight
  // zeros.
  app.tiles = {tile(0, {segment(0x4c000, 0), segment(0x4c008, 2, "xy")})};
  EXPECT_EQ(app.tile_image(0), bytes_of(std::string(8, '\0') + "xy"));
}

TEST(TileImage, UnknownTileAndMissingSegmentsFail) {
  auto app = mox_test::minimal_application();
  // This tile exists but has nothing to load, which must give a different message from a tile that
  // is not there.
  app.tiles.push_back(tile(9, {}));
  const std::pair<std::uint32_t, const char*> cases[] = {
      {42, "invalid package: unknown tile 42"},
      {9, "invalid package: tile has no loadable segments"},
  };
  for (const auto& [physical, message] : cases) {
    try {
      app.tile_image(physical);
      ADD_FAILURE() << physical;
    } catch (const mox_package::PackageError& error) {
      EXPECT_EQ(error.kind(), mox_package::PackageError::Kind::Invalid);
      EXPECT_STREQ(error.what(), message);
    }
  }
}

}  // namespace

namespace {

TEST(TileImage, TracesTheReconstruction) {
  // Created before the call so that it is in place when the event is logged.
  mox_test::LogRecorder log;
  auto app = mox_test::minimal_application();
  app.tiles = {tile(6, {segment(0x4c010, 0x20)})};
  app.tile_image(6);
  const auto& events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "reconstructing tile image");
  // Fields are compared as text: the base in hexadecimal, the size 0x20 in decimal as 32.
  EXPECT_EQ(events[0].fields,
            (std::vector<std::pair<std::string, std::string>>{
                {"physical_tile", "6"}, {"load_base", "0x4c010"}, {"image_bytes", "32"}}));
}

}  // namespace
