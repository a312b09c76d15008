/*
 * Checks the byte-level part of host calls on ordinary memory, without a device. A slice ties a
 * range of a page to a range of the caller's input or output, and the page map gives each page's
 * place in the arena. The first tests look at slices alone: how batch ends become ranges, when
 * slices share page bytes, and how much of an output may stay uncovered. The later ones move bytes
 * through a small arena that is rebuilt for each test, in the order of a call: input in, output
 * poisoned, output read back.
 */
#include <gtest/gtest.h>

#include <mox_driver/driver_error.hpp>
#include <mox_driver/host_transfer.hpp>
#include <random>

#include "error_text.hpp"

namespace {

using mox_driver::HostPageMap;
using mox_package::HostCall;
using mox_package::HostSlice;

// The page offset says where the bytes lie in the page, the file offset where they lie in the
// caller's input or output.
HostSlice slice(std::uint32_t page, std::uint64_t page_offset, std::uint64_t file_offset,
                std::uint64_t size) {
  return {page, page_offset, file_offset, size};
}

// Each range starts where the one before ended, the first at 0, and its end is exclusive: ends 2,
// 4, 7 give 0 to 2, 2 to 4 and 4 to 7.
TEST(HostBatchRanges, TurnsEndsIntoConsecutiveRanges) {
  const std::vector<std::uint32_t> ends = {2, 4, 7};
  const auto ranges = mox_driver::host_batch_ranges(ends);
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], (std::pair<std::uint64_t, std::uint64_t>{0, 2}));
  EXPECT_EQ(ranges[1], (std::pair<std::uint64_t, std::uint64_t>{2, 4}));
  EXPECT_EQ(ranges[2], (std::pair<std::uint64_t, std::uint64_t>{4, 7}));
  EXPECT_TRUE(mox_driver::host_batch_ranges({}).empty());
}

TEST(HostCallReusesStorage, OverlapOnOnePageOnly) {
  struct Case {
    const char* what;
    std::vector<HostSlice> inputs;
    std::vector<HostSlice> outputs;
    bool reuses;
  };
  // Ranges are half-open, so 0 to 16 and 16 to 32 touch without sharing. In the last case 4 +
  // (2^64 - 1) would wrap to 3 and hide the overlap with 8 to 12; held at the maximum, the end
  // lies beyond both.
  const std::vector<Case> cases = {
      {"adjacent inputs", {slice(0, 0, 0, 16), slice(0, 16, 16, 16)}, {}, false},
      {"overlapping inputs", {slice(0, 0, 0, 16), slice(0, 8, 16, 16)}, {}, true},
      {"same bytes on other pages", {slice(0, 0, 0, 16)}, {slice(1, 0, 0, 16)}, false},
      {"input and output share bytes", {slice(2, 4, 0, 8)}, {slice(2, 0, 0, 8)}, true},
      {"empty slice inside another", {slice(0, 0, 0, 16)}, {slice(0, 8, 0, 0)}, true},
      {"empty slice at the end of another", {slice(0, 0, 0, 16)}, {slice(0, 16, 0, 0)}, false},
      {"end saturates", {slice(0, ~std::uint64_t{0} - 1, 0, 8)}, {slice(0, 8, 0, 4)}, false},
      {"end saturates and overlaps",
       {slice(0, 4, 0, ~std::uint64_t{0})},
       {slice(0, 8, 0, 4)},
       true},
  };
  for (const auto& c : cases) {
    HostCall call;
    call.inputs = c.inputs;
    call.outputs = c.outputs;
    EXPECT_EQ(mox_driver::host_call_reuses_storage(call), c.reuses) << c.what;
  }
}

// The overlap test by its definition: every slice against every earlier one.
bool reuses_by_definition(const HostCall& call) {
  // Inputs and outputs go into one list, so two inputs, two outputs or one of each can all count
  // as sharing.
  std::vector<HostSlice> all = call.inputs;
  all.insert(all.end(), call.outputs.begin(), call.outputs.end());
  const auto end = [](const HostSlice& s) {
    return s.page_offset + s.size < s.page_offset ? ~std::uint64_t{0} : s.page_offset + s.size;
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // Both comparisons are strict. An empty slice at 8 inside 0 to 16 counts, since 0 < 8 and 8
      // < 16; at 16 it does not, and neither do two empty slices at the same offset.
      if (all[j].page == all[i].page && all[j].page_offset < end(all[i]) &&
          all[i].page_offset < end(all[j])) {
        return true;
      }
    }
  }
  return false;
}

TEST(HostCallReusesStorage, AgreesWithTheDefinitionOnCrowdedPages) {
  // Few pages and offsets, many empty and equal ranges, ends that saturate: every
  // shape of touching, nesting and sharing a start, in any order.
  std::mt19937_64 random(16);
  std::size_t reusing = 0;
  for (int round = 0; round < 4000; ++round) {
    HostCall call;
    const auto slices = [&](std::vector<HostSlice>& list) {
      const std::size_t count = random() % 5;
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t offset = random() % 12;
        // About one size in seven is within 2 of the largest value, so that adding most offsets
        // wraps; the others are 0 to 4 bytes, small enough to touch or nest among 12 offsets.
        const std::uint64_t size =
            random() % 7 == 0 ? ~std::uint64_t{0} - random() % 3 : random() % 5;
        list.push_back(slice(static_cast<std::uint32_t>(random() % 2), offset, 0, size));
      }
    };
    slices(call.inputs);
    slices(call.outputs);
    const bool expected = reuses_by_definition(call);
    reusing += expected ? 1 : 0;
    ASSERT_EQ(mox_driver::host_call_reuses_storage(call), expected) << "round " << round;
  }
  // At least a tenth of the rounds must give each answer; otherwise a function that returned a
  // constant could nearly pass.
  EXPECT_GT(reusing, 400u);
  EXPECT_LT(reusing, 3600u);
}

TEST(CheckOutputGaps, UncoveredBytesAreBoundedByCoveredOnes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  struct Case {
    const char* what;
    std::vector<HostSlice> outputs;
    const char* error;  // nullptr: accepted
  };
  // The limit is the larger of 1 MiB and the bytes covered. In the overlap case two slices cover
  // the same 2 MiB, which counts once, plus 1 byte: 2097153 allowed. The output ends at 5 MiB + 1,
  // so 3 MiB are uncovered and it is refused. Counting the shared bytes twice would have let it
  // through.
  const std::vector<Case> cases = {
      {"no outputs", {}, nullptr},
      {"gaps within the allowance", {slice(0, 0, kMiB, 4)}, nullptr},
      {"as many gap bytes as covered ones", {slice(0, 0, 2 * kMiB, 2 * kMiB)}, nullptr},
      {"one gap byte more",
       {slice(0, 0, 2 * kMiB + 1, 2 * kMiB)},
       "invalid device data: host call run output of 4194305 bytes has 2097153 bytes that no "
       "output slice covers; at most 2097152 are allowed"},
      {"one slice 4 GiB into the output",
       {slice(0, 0, std::uint64_t{4} << 30, 4)},
       "invalid device data: host call run output of 4294967300 bytes has 4294967296 bytes that "
       "no output slice covers; at most 1048576 are allowed"},
      {"overlapping slices count their bytes once",
       {slice(0, 0, 0, 2 * kMiB), slice(1, 0, 0, 2 * kMiB), slice(0, 0, 5 * kMiB, 1)},
       "invalid device data: host call run output of 5242881 bytes has 3145728 bytes that no "
       "output slice covers; at most 2097153 are allowed"},
      {"an end that wraps",
       {slice(0, 0, ~std::uint64_t{0} - 1, 4)},
       "invalid device data: host call run output of 18446744073709551615 bytes has "
       "18446744073709551614 bytes that no output slice covers; at most 1048576 are allowed"},
  };
  for (const auto& c : cases) {
    HostCall call;
    call.name = "run";
    call.outputs = c.outputs;
    const std::string text = mox_test::error_text([&] { mox_driver::check_output_gaps(call); });
    EXPECT_EQ(text, c.error ? c.error : "no error") << c.what;
  }
}

class ArenaTransfer : public testing::Test {
 protected:
  // Page 3 is arena bytes 0 to 32 and page 5 is 32 to 64. The inputs are crossed, so the first
  // slice takes the second half of the input. The outputs overlap at output bytes 4 and 5 and
  // leave bytes 0 and 1 uncovered.
  ArenaTransfer() : storage(64, 0) {
    pages[3] = {0, 32};
    pages[5] = {32, 32};
    call.name = "run";
    call.inputs = {slice(3, 0, 4, 4), slice(5, 8, 0, 4)};
    call.outputs = {slice(3, 16, 2, 4), slice(5, 0, 4, 2)};
  }
  std::vector<std::uint8_t> storage;
  HostPageMap pages;
  HostCall call;
};

TEST_F(ArenaTransfer, ScattersTheInputAndRefusesAnyOtherLength) {
  const std::vector<std::uint8_t> input = {1, 2, 3, 4, 5, 6, 7, 8};
  mox_driver::copy_input(storage, pages, call, input);
  EXPECT_EQ(std::vector<std::uint8_t>(storage.begin(), storage.begin() + 4),
            (std::vector<std::uint8_t>{5, 6, 7, 8}));
  EXPECT_EQ(std::vector<std::uint8_t>(storage.begin() + 40, storage.begin() + 44),
            (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(mox_test::error_text([&] {
              mox_driver::copy_input(storage, pages, call, {input.data(), 7});
            }),
            "invalid device data: run expects 8 bytes");
  HostCall no_inputs;
  no_inputs.name = "idle";
  EXPECT_EQ(mox_test::error_text([&] { mox_driver::copy_input(storage, pages, no_inputs, input); }),
            "invalid device data: idle expects 0 bytes");
  mox_driver::copy_input(storage, pages, no_inputs, {});
}

TEST_F(ArenaTransfer, PoisonedSlicesReadBackAsPoisonUncoveredBytesAsZero) {
  mox_driver::poison_output(storage, pages, call);
  storage[32] = 0x11;  // the device writes the first byte of the second slice only
  // Bytes 2 to 6 come from the first slice as 0xa5, then the second slice replaces bytes 4 and 5
  // with arena bytes 32 and 33, which hold 0x11 and poison.
  const auto output = mox_driver::copy_output(storage, pages, call);
  EXPECT_EQ(output, (std::vector<std::uint8_t>{0, 0, 0xa5, 0xa5, 0x11, 0xa5}));
}

TEST_F(ArenaTransfer, LaterOutputSlicesWinWhereTheyOverlap) {
  call.outputs = {slice(3, 0, 0, 4), slice(5, 0, 2, 2)};
  for (std::size_t i = 0; i < 4; ++i) storage[i] = 0x10;
  storage[32] = 0x20;
  storage[33] = 0x21;
  EXPECT_EQ(mox_driver::copy_output(storage, pages, call),
            (std::vector<std::uint8_t>{0x10, 0x10, 0x20, 0x21}));
}

TEST_F(ArenaTransfer, CapturesOneSliceAndCountsIt) {
  storage[48] = 9;
  mox_driver::StreamedOutput output{std::vector<std::uint8_t>(6, 0), 0};
  // Offset 16 of page 5 is arena byte 48, and it goes to buffer index 5. The buffer already has
  // its full size of 6 before the capture.
  mox_driver::capture_output_slice(storage, pages, slice(5, 16, 5, 1), output);
  EXPECT_EQ(output.buffer, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 9}));
  EXPECT_EQ(output.captured, 1u);
}

TEST_F(ArenaTransfer, MissingPagesNameTheDirection) {
  const std::vector<std::uint8_t> input(4, 0);
  EXPECT_EQ(mox_test::error_text(
                [&] { mox_driver::copy_input_slice(storage, pages, slice(9, 0, 0, 4), input); }),
            "invalid device data: missing input page");
  // Page 9 is not in the map. Poisoning and reading back both have to look it up, and both report
  // it as an output page.
  call.outputs = {slice(9, 0, 0, 4)};
  EXPECT_EQ(mox_test::error_text([&] { mox_driver::poison_output(storage, pages, call); }),
            "invalid device data: missing output page");
  EXPECT_EQ(mox_test::error_text([&] { mox_driver::copy_output(storage, pages, call); }),
            "invalid device data: missing output page");
}

}  // namespace
