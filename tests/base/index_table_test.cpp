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

// Tables made with room for items find what was added before and after they grow,
// whatever their first size.
TEST(IndexTable, FindsItemsAcrossGrowthFromAnyRoom) {
  for (const std::size_t room : {std::size_t{0}, std::size_t{100}, std::size_t{3000}}) {
    SCOPED_TRACE(room);
    mox_base::IndexTable table(room);
    std::vector<std::uint64_t> items;
    const auto find_or_add = [&](std::uint64_t item, bool& added) {
      // Few distinct hashes: equal hashes of different items must stay apart.
      const std::uint64_t hash = item % 97;
      table.prefetch(hash);
      const std::uint32_t index = table.find_or_add(
          hash, static_cast<std::uint32_t>(items.size()),
          [&](std::uint32_t i) { return items[i] == item; }, added);
      if (added) items.push_back(item);
      return index;
    };
    for (std::uint64_t i = 0; i < 2000; ++i) {
      bool added = false;
      EXPECT_EQ(find_or_add(i * 31, added), i);
      EXPECT_TRUE(added);
    }
    for (std::uint64_t i = 0; i < 2000; ++i) {
      bool added = true;
      EXPECT_EQ(find_or_add(i * 31, added), i);
      EXPECT_FALSE(added);
    }
    // find() sees the same items and adds none, also of hashes never added.
    for (std::uint64_t item = 0; item < 2000 * 31 + 200; ++item) {
      const std::uint32_t index =
          table.find(item % 97, [&](std::uint32_t i) { return items[i] == item; });
      EXPECT_EQ(index, item % 31 == 0 && item < 2000 * 31 ? item / 31 : mox_base::IndexTable::kNone)
          << item;
    }
    const std::uint32_t absent = table.find(97 * 5 + 1000003, [](std::uint32_t) { return false; });
    EXPECT_EQ(absent, mox_base::IndexTable::kNone);
    EXPECT_EQ(items.size(), 2000U);
  }
}

}  // namespace
