// Builds a Cap'n Proto message word by word, in the very layout that
// capnp::MallocMessageBuilder (its default first segment and growth) gives the same
// objects allocated in the same order: an object goes into the segment of the
// pointer that refers to it when it fits there, else into the newest segment, else
// into a new one, behind a landing pad. The report writer uses it to copy steps as
// they lie (texts, lists and data sections as bytes) instead of through the
// builder's generic deep copy, which walks and re-checks every pointer.
#pragma once

#include <capnp/common.h>
#include <kj/common.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace mox_package::detail {

class WireBuilder {
 public:
  // A word of the message and the segment it lies in.
  struct Place {
    std::uint32_t segment = 0;
    std::uint64_t* word = nullptr;

    Place operator+(std::size_t words) const { return Place{segment, word + words}; }
  };

  WireBuilder() = default;
  WireBuilder(const WireBuilder&) = delete;
  WireBuilder& operator=(const WireBuilder&) = delete;

  // The root pointer and the root struct it points to; the first allocation.
  Place init_root(std::uint16_t data_words, std::uint16_t pointers);
  // A struct for the pointer at `pointer`: its first data word (pointers follow the
  // data words).
  Place init_struct(Place pointer, std::uint16_t data_words, std::uint16_t pointers);
  // A list of `count` structs: its first element (elements follow one another).
  Place init_struct_list(Place pointer, std::uint32_t count, std::uint16_t data_words,
                         std::uint16_t pointers);
  // A text: its bytes and a NUL.
  void init_text(Place pointer, std::string_view text);
  // A struct and the objects it points to, copied as they lie: the struct's words
  // (`data_words` + `pointers`), then the block of `words` words that holds every
  // object it points to, when the two fit in the segment of `pointer` (where
  // allocating the objects one by one in block order would put them all); else
  // nothing, returning a null place. The struct's pointers must be near pointers
  // into the block, and pointers inside the block near pointers inside it.
  Place copy_struct_block(Place pointer, const std::uint64_t* first, std::uint16_t data_words,
                          std::uint16_t pointers, const std::uint64_t* block, std::size_t words);

  // The used part of every segment, in order.
  std::vector<kj::ArrayPtr<const capnp::word>> segments() const;

 private:
  // A segment's zeroed words: large ones are mapped in huge pages where the system
  // offers them, which a message of a gigabyte otherwise spends most of its time
  // faulting in page by page.
  struct Segment {
    explicit Segment(std::uint64_t capacity);
    Segment(Segment&& other) noexcept;
    Segment(const Segment&) = delete;
    ~Segment();

    std::uint64_t* words = nullptr;
    std::uint64_t used = 0;
    std::uint64_t capacity = 0;
    bool mapped = false;
  };

  // Allocates `amount` words for the object of the pointer at `pointer` and sets
  // that pointer: `kind` is its two low bits, `upper` its upper half.
  Place allocate(Place pointer, std::uint64_t amount, std::uint64_t kind, std::uint32_t upper);
  // Allocates from the newest segment, or from a new one.
  Place allocate_anywhere(std::uint64_t amount);

  std::vector<Segment> segments_;
  std::uint64_t next_size_ = 1024;  // words of the next new segment, at least
};

}  // namespace mox_package::detail
