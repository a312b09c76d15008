/*
 * Builds a Cap'n Proto message directly as words, in segments that grow as needed. init_root must
 * come first, since the root pointer has to be the first word of the first segment. Each init call
 * then takes the place of a pointer word, reserves room for the object, fills in the pointer and
 * returns where the object's contents begin. Room is handed out by advancing a segment's `used`
 * count and is never cleared, so everything relies on segment memory starting as zeros. segments()
 * finally exposes the used words without copying them.
 */
#include "wire_builder.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace mox_package::detail {

// The wire format is little-endian, so on such a machine a plain 64-bit store already gives the
// right bytes.
static_assert(std::endian::native == std::endian::little, "words are written as they lie");

namespace {

constexpr std::uint64_t kStructKind = 0;
constexpr std::uint64_t kListKind = 1;
constexpr std::uint64_t kFarKind = 2;
constexpr std::uint32_t kByteElements = 2;
constexpr std::uint32_t kInlineComposite = 7;
// A far pointer has 29 bits for the position of its landing pad, and a near pointer a signed
// 30-bit offset. Within a segment of this size both can reach every word.
constexpr std::uint64_t kMaxSegmentWords = std::uint64_t{1} << 29;
constexpr std::size_t kMappedBytes = std::size_t{2} << 20;  // a huge page

constexpr std::uint32_t struct_sizes(std::uint16_t data_words, std::uint16_t pointers) {
  return data_words | (std::uint32_t{pointers} << 16);
}

// A pointer word: `kind`, the signed word offset from the word after it, `upper`.
std::uint64_t pointer_word(std::uint64_t kind, std::int64_t offset, std::uint32_t upper) {
  // The cast and shift keep the low 30 bits of the offset in two's complement, so backward offsets
  // work too. Offset 3 with kind 1 gives 13; offset -1 with kind 0 gives 0xFFFFFFFC. `lower` stays
  // unsigned, so a negative offset does not spill into the upper half.
  const auto lower = (static_cast<std::uint32_t>(offset) << 2) | static_cast<std::uint32_t>(kind);
  return lower | (std::uint64_t{upper} << 32);
}

}  // namespace

// Both ways of getting memory return zeros, which the builder needs: unset fields, null pointers,
// text padding and the NUL after a text are never written. From 2 MiB, or 262144 words, the
// segment is mapped, which lets huge pages back it.
WireBuilder::Segment::Segment(std::uint64_t capacity) : capacity(capacity) {
  const std::size_t bytes = capacity * sizeof(std::uint64_t);
  if (bytes >= kMappedBytes) {
    void* address =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) throw std::bad_alloc();
    ::madvise(address, bytes, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
    words = static_cast<std::uint64_t*>(address);
    mapped = true;
  } else {
    words = static_cast<std::uint64_t*>(std::calloc(capacity, sizeof(std::uint64_t)));
    if (words == nullptr) throw std::bad_alloc();
  }
}

// Growing the segment list moves segments, but the words stay at their address, so a Place handed
// out earlier remains usable. The source is left with null words, which tells its destructor to
// release nothing.
WireBuilder::Segment::Segment(Segment&& other) noexcept
    : words(std::exchange(other.words, nullptr)),
      used(other.used),
      capacity(other.capacity),
      mapped(other.mapped) {}

WireBuilder::Segment::~Segment() {
  if (words == nullptr) return;
  // Memory must go back the way it came, and munmap needs the full capacity, not the used part.
  if (mapped) {
    ::munmap(words, capacity * sizeof(std::uint64_t));
  } else {
    std::free(words);
  }
}

// Takes `amount` consecutive words from the newest segment, or from a new one if they do not fit.
// Room left in older segments is not searched for here; allocate() uses it for objects whose
// pointer lies there.
WireBuilder::Place WireBuilder::allocate_anywhere(std::uint64_t amount) {
  if (!segments_.empty()) {
    Segment& newest = segments_.back();
    if (newest.capacity - newest.used >= amount) {
      const Place place{static_cast<std::uint32_t>(segments_.size() - 1),
                        newest.words + newest.used};
      newest.used += amount;
      return place;
    }
  }
  if (amount > kMaxSegmentWords) throw std::length_error("message segment too large");
  // An object larger than the planned size gets a segment of exactly its own size. With a planned
  // size of 1024 and small objects, the segments hold 1024, 1024, 2048 and 4096 words.
  const std::uint64_t size = std::max(amount, next_size_);
  // Past the first segment, each new one adds its size to the next one's, up to the
  // largest segment a message may hold: segments grow with the message.
  next_size_ = segments_.empty() ? size : std::min(next_size_ + size, kMaxSegmentWords);
  segments_.emplace_back(size);
  segments_.back().used = amount;
  return Place{static_cast<std::uint32_t>(segments_.size() - 1), segments_.back().words};
}

// Reserves `amount` words for an object and makes `pointer` lead to it. The pointer's own segment
// is tried first, even if it is not the newest, because a near pointer costs no extra word.
WireBuilder::Place WireBuilder::allocate(Place pointer, std::uint64_t amount, std::uint64_t kind,
                                         std::uint32_t upper) {
  Segment& home = segments_[pointer.segment];
  if (home.capacity - home.used >= amount) {
    const Place target{pointer.segment, home.words + home.used};
    home.used += amount;
    *pointer.word = pointer_word(kind, target.word - (pointer.word + 1), upper);
    return target;
  }
  // Another segment: the pointer becomes a far pointer to a landing pad that lies
  // just before the object and describes it.
  const Place pad = allocate_anywhere(amount + 1);
  // A far pointer counts from the start of the target segment, not from itself. A pad at word 5 of
  // segment 2 gives 5 << 3 | 2 = 42 in the lower half and 2 in the upper. The pad's own offset is
  // 0, as the object starts in the very next word.
  const auto pad_offset = static_cast<std::uint64_t>(pad.word - segments_[pad.segment].words);
  *pointer.word = kFarKind | (pad_offset << 3) | (std::uint64_t{pad.segment} << 32);
  *pad.word = pointer_word(kind, 0, upper);
  return pad + 1;
}

WireBuilder::Place WireBuilder::init_root(std::uint16_t data_words, std::uint16_t pointers) {
  const Place root = allocate_anywhere(1);
  return init_struct(root, data_words, pointers);
}

WireBuilder::Place WireBuilder::init_struct(Place pointer, std::uint16_t data_words,
                                            std::uint16_t pointers) {
  return allocate(pointer, std::uint64_t{data_words} + pointers, kStructKind,
                  struct_sizes(data_words, pointers));
}

// The list pointer stores the number of words without the tag, while the tag stores the element
// count where a struct pointer has its offset. Three elements of 3 data words and 4 pointers take
// 21 words plus the tag, 22 in all. The returned place is the first element, past the tag.
WireBuilder::Place WireBuilder::init_struct_list(Place pointer, std::uint32_t count,
                                                 std::uint16_t data_words, std::uint16_t pointers) {
  const std::uint64_t words = std::uint64_t{count} * (std::uint64_t{data_words} + pointers);
  // The pointer has 29 bits for the word count, above 3 bits of element size. A larger count would
  // lose its top bits in the shift below.
  if (words >= (std::uint64_t{1} << 29)) throw std::length_error("message list too large");
  const Place tag = allocate(pointer, words + 1, kListKind,
                             (static_cast<std::uint32_t>(words) << 3) | kInlineComposite);
  *tag.word = pointer_word(kStructKind, count, struct_sizes(data_words, pointers));
  return tag + 1;
}

void WireBuilder::init_text(Place pointer, std::string_view text) {
  // The stored length includes the NUL, and the room is rounded up to whole words: 7 characters
  // make 8 bytes in one word, 8 characters make 9 bytes in two. The NUL itself comes from the
  // zeroed segment.
  const std::uint64_t bytes = text.size() + 1;
  if (bytes >= (std::uint64_t{1} << 29)) throw std::length_error("message text too large");
  const Place target = allocate(pointer, (bytes + 7) / 8, kListKind,
                                (static_cast<std::uint32_t>(bytes) << 3) | kByteElements);
  if (!text.empty()) std::memcpy(target.word, text.data(), text.size());
}

// Copies a struct and the block of objects its pointers lead to in one go, instead of rebuilding
// each object. Every pointer of the struct must be a near pointer into `block`, since all of them
// are shifted alike. Pointers within the block are relative and stay right as copied.
WireBuilder::Place WireBuilder::copy_struct_block(Place pointer, const std::uint64_t* first,
                                                  std::uint16_t data_words, std::uint16_t pointers,
                                                  const std::uint64_t* block, std::size_t words) {
  const std::size_t struct_words = std::size_t{data_words} + pointers;
  Segment& home = segments_[pointer.segment];
  // Struct and block must land together in the pointer's segment. If they do not fit, nothing has
  // been changed and an empty Place is returned, so the caller has to write the struct another
  // way.
  if (home.capacity - home.used < struct_words + words) return Place{};
  const Place target{pointer.segment, home.words + home.used};
  home.used += struct_words + words;
  std::memcpy(target.word, first, struct_words * sizeof(std::uint64_t));
  std::memcpy(target.word + struct_words, block, words * sizeof(std::uint64_t));
  // The block now follows the struct: each of its pointers moves by as much.
  const std::int64_t shift = (first + struct_words) - block;
  // With the struct at word 10, 7 words long, and its block at word 40, the shift is 17 - 40 =
  // -23. The pointer at word 13 led to word 40 with offset 26; it becomes 3, which from word 3 of
  // the copy leads to word 7, the first after the struct.
  for (std::uint64_t* at = target.word + data_words; at < target.word + struct_words; ++at) {
    const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(*at)) >> 2;
    *at = pointer_word(*at & 3, offset + shift, static_cast<std::uint32_t>(*at >> 32));
  }
  *pointer.word = pointer_word(kStructKind, target.word - (pointer.word + 1),
                               struct_sizes(data_words, pointers));
  return target;
}

// The arrays borrow the builder's memory and cover what is used at the time of the call, so take
// them after the last write and keep the builder alive while they are read.
std::vector<kj::ArrayPtr<const capnp::word>> WireBuilder::segments() const {
  std::vector<kj::ArrayPtr<const capnp::word>> out;
  out.reserve(segments_.size());
  for (const auto& segment : segments_) {
    out.emplace_back(reinterpret_cast<const capnp::word*>(segment.words), segment.used);
  }
  return out;
}

}  // namespace mox_package::detail
