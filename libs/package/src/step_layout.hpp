// Finding a step's block of words as the writer lays it out (see StepWords), within
// given bounds. Both the quick message check (bounds: the step's segment) and step
// views (whose message was checked already) find blocks this one way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mox_package/step_view.hpp>

namespace mox_package::detail {

constexpr std::uint16_t kStepDataWords = 3;  // a step's sections, as the writer sizes them
constexpr std::uint16_t kStepPointers = 4;
constexpr std::uint16_t kActivityWords = 2;

// Words [begin, end) that objects may lie in.
struct WordBounds {
  std::uintptr_t begin = 0;
  std::uintptr_t end = UINTPTR_MAX;
};

namespace layout {

// The address the pointer `word`, lying at address `at`, leads to if it is near: its
// offset counts words from the word after it.
[[gnu::always_inline]] inline std::uintptr_t near_target(std::uint64_t word, std::uintptr_t at) {
  const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(word)) >> 2;
  return at + sizeof(std::uint64_t) + static_cast<std::uintptr_t>(std::int64_t{offset} * 8);
}

// Whether `word`, lying at address `at`, is a near list pointer of element size
// `element` to the word at address `next`.
[[gnu::always_inline]] inline bool near_list_at(std::uint64_t word, std::uintptr_t at,
                                                std::uintptr_t next, std::uint64_t element) {
  return ((word & 0x700000003) == (element << 32 | 1)) & (near_target(word, at) == next);
}

// Whether `words` words from address `at` lie before `end`.
[[gnu::always_inline]] inline bool fits(std::uintptr_t at, std::uintptr_t end,
                                        std::uint64_t words) {
  return at <= end && (end - at) / sizeof(std::uint64_t) >= words;
}

// A text of at least its NUL whose pointer `word` lies at `at`, at `next`: moves
// `next` past it. Whether it lies in bounds is left to the caller.
[[gnu::always_inline]] inline bool text_at(std::uint64_t word, std::uintptr_t at,
                                           std::uintptr_t& next) {
  const std::uint64_t bytes = word >> 35;
  const bool ok = near_list_at(word, at, next, 2) & (bytes != 0);
  next += (bytes + 7) / 8 * sizeof(std::uint64_t);
  return ok;
}

// A struct list of elements of the given sizes whose pointer `word` lies at `at`, at
// `next`, with its tag and elements before `end`: moves `next` to its first element
// and sets `count`.
[[gnu::always_inline]] inline bool struct_list_at(std::uint64_t word, std::uintptr_t at,
                                                  std::uintptr_t& next, std::uintptr_t end,
                                                  std::uint16_t data_words, std::uint16_t pointers,
                                                  std::uint32_t& count) {
  const std::uint64_t words = word >> 35;
  if (!near_list_at(word, at, next, 7) || !fits(next, end, words + 1)) return false;
  const std::uint64_t tag = *reinterpret_cast<const std::uint64_t*>(next);
  if ((tag & 3) != 0 || (tag >> 32) != (data_words | (std::uint32_t{pointers} << 16))) return false;
  count = static_cast<std::uint32_t>(tag) >> 2;
  next += sizeof(std::uint64_t);
  return std::uint64_t{count} * (data_words + pointers) == words;
}

}  // namespace layout

// The block of the step whose struct (3 data words, 4 pointers) begins at `first`,
// when it lies as the writer lays it out within `bounds`; `block` is null otherwise.
// Reads nothing outside the struct and `bounds`. Texts are only located: their
// bounds are checked once they are all found, before anything reads them. `first_at`
// is the address the struct's offsets are measured from, in the address space of
// `bounds`: where it lies, unless it was read into a buffer apart from its block.
[[gnu::always_inline]] inline StepWords find_step_words(const std::uint64_t* first,
                                                        WordBounds bounds,
                                                        std::uintptr_t first_at) {
  using namespace layout;
  const std::uint64_t* pointers = first + kStepDataWords;
  const std::uintptr_t pointers_at = first_at + kStepDataWords * sizeof(std::uint64_t);
  const auto pointer_at = [&](unsigned i) { return pointers_at + i * sizeof(std::uint64_t); };
  if ((pointers[0] & 3) != 1) return {};
  const std::uintptr_t start = near_target(pointers[0], pointer_at(0));
  if (start < bounds.begin || start > bounds.end) return {};
  std::uintptr_t next = start;
  std::uint32_t entries = 0;
  if (!(text_at(pointers[0], pointer_at(0), next) & text_at(pointers[1], pointer_at(1), next)) ||
      !struct_list_at(pointers[2], pointer_at(2), next, bounds.end, 0, 2, entries)) {
    return {};
  }
  const auto* entry = reinterpret_cast<const std::uint64_t*>(next);
  StepWords found;
  found.entries = (next - start) / sizeof(std::uint64_t);
  next += 2 * std::uint64_t{entries} * sizeof(std::uint64_t);
  bool ok = true;
  for (std::uint32_t i = 0; i < 2 * entries; ++i) {
    ok &= text_at(entry[i], reinterpret_cast<std::uintptr_t>(entry + i), next);
  }
  std::uint32_t activities = 0;
  if (!ok || !struct_list_at(pointers[3], pointer_at(3), next, bounds.end, kActivityWords, 0,
                             activities)) {
    return {};
  }
  found.first = first;
  found.block = reinterpret_cast<const std::uint64_t*>(start);
  found.entry_count = entries;
  found.activity_count = activities;
  found.activities = (next - start) / sizeof(std::uint64_t);
  found.words = found.activities + kActivityWords * std::size_t{activities};
  return found;
}

// The block of the step whose struct begins at `first`, where it lies.
[[gnu::always_inline]] inline StepWords find_step_words(const std::uint64_t* first,
                                                        WordBounds bounds) {
  return find_step_words(first, bounds, reinterpret_cast<std::uintptr_t>(first));
}

// The block of a step already found to lie as the writer lays it out (by
// find_step_words, when its message was read): read from its pointers alone.
[[gnu::always_inline]] inline StepWords laid_out_step_words(const std::uint64_t* first) {
  const auto target = [](const std::uint64_t* pointer) {
    return reinterpret_cast<const std::uint64_t*>(
        layout::near_target(*pointer, reinterpret_cast<std::uintptr_t>(pointer)));
  };
  const std::uint64_t* pointers = first + kStepDataWords;
  StepWords found;
  found.first = first;
  found.block = target(pointers);
  const std::uint64_t* entries = target(pointers + 2);
  found.entries = static_cast<std::size_t>(entries + 1 - found.block);
  found.entry_count = static_cast<std::uint32_t>(*entries) >> 2;
  const std::uint64_t* activities = target(pointers + 3);
  found.activities = static_cast<std::size_t>(activities + 1 - found.block);
  found.activity_count = static_cast<std::uint32_t>(*activities) >> 2;
  found.words = found.activities + kActivityWords * std::size_t{found.activity_count};
  return found;
}

}  // namespace mox_package::detail
