// Arrays in large pages: the pages given back must be the array's own, whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mox_base/large_pages.hpp>
#include <vector>

namespace {

using mox_base::kLargePageBytes;
using mox_base::LargePageAllocator;

TEST(LargePageAllocator, ArraysOfEverySizeKeepTheirValuesAsTheyGrow) {
  std::vector<std::uint32_t, LargePageAllocator<std::uint32_t>> values;
  // From below one large page to several, through every reallocation on the way.
  constexpr std::size_t kCount = 3 * kLargePageBytes / sizeof(std::uint32_t) + 7;
  for (std::uint32_t i = 0; i < kCount; ++i) values.push_back(i * 2654435761U);
  for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(values[i], i * 2654435761U) << i;
}

TEST(LargePageAllocator, LargeArraysStartOnALargePageAndOthersLieBetween) {
  LargePageAllocator<char> allocator;
  struct Case {
    std::size_t bytes;
    bool large;
  };
  for (const auto& c : {Case{100, false}, Case{kLargePageBytes - 1, false},
                        Case{kLargePageBytes, true}, Case{5 * kLargePageBytes + 3, true}}) {
    char* first = allocator.allocate(c.bytes);
    char* second = allocator.allocate(c.bytes);
    if (c.large) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % kLargePageBytes, 0U) << c.bytes;
    }
    // Every byte is writable and the two arrays do not overlap.
    std::fill(first, first + c.bytes, 'a');
    std::fill(second, second + c.bytes, 'b');
    EXPECT_EQ(std::count(first, first + c.bytes, 'a'), static_cast<std::ptrdiff_t>(c.bytes));
    allocator.deallocate(first, c.bytes);
    EXPECT_EQ(std::count(second, second + c.bytes, 'b'), static_cast<std::ptrdiff_t>(c.bytes));
    allocator.deallocate(second, c.bytes);
  }
}

}  // namespace
