// Byte strings interned in order of first appearance and found again by their bytes.
#include <gtest/gtest.h>

#include <mox_base/index_table.hpp>
#include <string>
#include <vector>

namespace {

TEST(ByteStrings, InternsInOrderOfFirstAppearanceAcrossGrowth) {
  mox_base::ByteStrings strings;
  std::vector<std::string> made;
  // Distinct strings, enough to grow the table several times, with NUL bytes, equal
  // tails and the empty string among them.
  for (int i = 0; i < 5000; ++i) {
    made.push_back(std::string(static_cast<std::size_t>(i % 2), 'a') + std::string(1, '\0') +
                   std::to_string(i / 2));
  }
  made.push_back("");
  for (std::size_t i = 0; i < made.size(); ++i) {
    bool added = false;
    const std::uint32_t index = strings.intern(made[i], added);
    EXPECT_TRUE(added) << i;
    EXPECT_EQ(index, i);
  }
  for (std::size_t i = 0; i < made.size(); ++i) {
    bool added = true;
    EXPECT_EQ(strings.intern(made[i], added), i);
    EXPECT_FALSE(added);
    EXPECT_EQ(strings[i], made[i]);
  }
  EXPECT_EQ(strings.size(), made.size());
}

}  // namespace
