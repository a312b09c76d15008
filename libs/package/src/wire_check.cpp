#include "wire_check.hpp"

#include <bit>
#include <cstring>
#include <mox_base/utf8.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "step_layout.hpp"
#include "word_window.hpp"

namespace mox_package::detail {
namespace {

static_assert(std::endian::native == std::endian::little, "words are read as they lie");

// A struct located in a segment: its data and pointer sections.
struct Struct {
  std::uint32_t segment = 0;
  const std::uint64_t* data = nullptr;
  std::uint32_t data_words = 0;
  std::uint32_t pointers = 0;

  const std::uint64_t* pointer(std::uint32_t index) const {
    return index < pointers ? data + data_words + index : nullptr;
  }
  std::uint16_t u16(std::size_t byte_offset) const {
    if (byte_offset + 2 > std::size_t{data_words} * 8) return 0;
    std::uint16_t value;
    std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(data) + byte_offset, 2);
    return value;
  }
};

// A list of structs with a tag word: `count` elements of `data_words` + `pointers`.
struct StructList {
  std::uint32_t segment = 0;
  const std::uint64_t* first = nullptr;
  std::uint32_t count = 0;
  std::uint32_t data_words = 0;
  std::uint32_t pointers = 0;

  Struct operator[](std::uint32_t i) const {
    return Struct{segment, first + std::size_t{i} * (data_words + pointers), data_words, pointers};
  }
};

constexpr std::uint64_t kStructType = 0;
constexpr std::uint64_t kListType = 1;
constexpr std::uint64_t kFarType = 2;
constexpr std::uint64_t kByteElements = 2;
constexpr std::uint64_t kInlineComposite = 7;
// A step's kind: the 16 bits at byte 12 of its data.
constexpr std::size_t kKindByte = 12;
constexpr std::size_t kKindWord = kKindByte / 8;
constexpr unsigned kKindShift = kKindByte % 8 * 8;

class Walker {
 public:
  Walker(const Segments& segments, std::uint64_t limit) : segments_(segments), budget_(limit) {
    bounds_.reserve(segments.size());
    for (const auto& segment : segments) {
      const auto* begin = reinterpret_cast<const std::uint64_t*>(segment.begin());
      bounds_.push_back(Bounds{begin, begin + segment.size()});
    }
  }

  // The struct a pointer refers to; a null pointer is an empty struct.
  bool read_struct(std::uint32_t segment, const std::uint64_t* at, Struct& out) {
    out = Struct{};
    if (at == nullptr || *at == 0) return true;
    std::uint64_t tag;
    const std::uint64_t* target;
    if (!resolve(segment, at, segment, target, tag) || (tag & 3) != kStructType) return false;
    const std::uint32_t data_words = static_cast<std::uint32_t>(tag >> 32) & 0xFFFF;
    const std::uint32_t pointers = static_cast<std::uint32_t>(tag >> 48);
    if (!within(segment, target, std::uint64_t{data_words} + pointers)) return false;
    out = Struct{segment, target, data_words, pointers};
    return true;
  }

  // The struct list a pointer refers to; a null pointer is an empty list.
  bool read_struct_list(std::uint32_t segment, const std::uint64_t* at, StructList& out) {
    out = StructList{};
    if (at == nullptr || *at == 0) return true;
    std::uint64_t tag;
    const std::uint64_t* target;
    if (!resolve(segment, at, segment, target, tag) || (tag & 3) != kListType) return false;
    if (((tag >> 32) & 7) != kInlineComposite) return false;
    const std::uint64_t words = tag >> 35;
    if (!within(segment, target, words + 1)) return false;
    const std::uint64_t element_tag = word_at(segment, target);
    if ((element_tag & 3) != kStructType) return false;
    const std::uint64_t count = (element_tag & 0xFFFFFFFF) >> 2;
    const std::uint32_t data_words = static_cast<std::uint32_t>(element_tag >> 32) & 0xFFFF;
    const std::uint32_t pointers = static_cast<std::uint32_t>(element_tag >> 48);
    if (count * (std::uint64_t{data_words} + pointers) > words) return false;
    // Elements of no size still cost their count, as the reader counts them.
    if (!charge(count)) return false;
    out = StructList{segment, target + 1, static_cast<std::uint32_t>(count), data_words, pointers};
    return true;
  }

  // A text field: NUL-terminated bytes whose text is UTF-8; null is empty.
  bool check_text(std::uint32_t segment, const std::uint64_t* at) {
    if (at == nullptr || *at == 0) return true;
    std::uint64_t tag;
    const std::uint64_t* target;
    if (!resolve(segment, at, segment, target, tag) || (tag & 3) != kListType) return false;
    if (((tag >> 32) & 7) != kByteElements) return false;
    const std::uint64_t bytes = tag >> 35;
    if (bytes == 0 || !within(segment, target, (bytes + 7) / 8)) return false;
    const char* text = reinterpret_cast<const char*>(target);
    if (text[bytes - 1] != '\0') return false;
    // The text's words whole (padding included): with no high bit set it is ASCII.
    std::uint64_t high = 0;
    for (std::uint64_t w = 0; w < (bytes + 7) / 8; ++w) high |= target[w];
    if ((high & 0x8080808080808080ULL) == 0) return true;
    return !mox_base::first_invalid_utf8(std::string_view(text, bytes - 1)).has_value();
  }

  // Every field a step check reads: texts, the kind, metadata and activity kinds. A
  // step that lies as the writer lays it out is checked as one block; `as_block` is
  // cleared when it was not.
  bool check_step(const Struct& step, bool& as_block) {
    if (laid_out_sizes(step)) {
      if (check_block(step.data, find_step_words(step.data, segment_bounds(step.segment)))) {
        return true;
      }
    }
    as_block = false;
    return check_fields(step);
  }

  // As check_step, for a step whose struct was read into `first` and whose block is
  // looked for in `blocks`; anything not found there is checked where it lies.
  bool check_step(const Struct& step, const std::uint64_t* first, WordWindow& blocks,
                  bool& as_block) {
    if (laid_out_sizes(step)) {
      // The window moves to the block's first word when it does not hold it, and once
      // more when the block runs past its end.
      const std::uint64_t* at = block_of(step, first, blocks);
      if (at != nullptr && (check_block(first, find_step_words(first, blocks.bounds(),
                                                               blocks.address_of(step.data))) ||
                            (blocks.restart(at) &&
                             check_block(first, find_step_words(first, blocks.bounds(),
                                                                blocks.address_of(step.data)))))) {
        return true;
      }
    }
    return check_step(step, as_block);
  }

  bool root(Struct& out) {
    if (segments_.empty() || segments_[0].size() == 0) return false;
    return read_struct(0, reinterpret_cast<const std::uint64_t*>(segments_[0].begin()), out);
  }

  std::pair<const std::uint64_t*, const std::uint64_t*> segment_words(std::uint32_t segment) const {
    return {bounds_[segment].begin, bounds_[segment].end};
  }

  // List tags and landing pads are read through `window` from now on; with none,
  // where they lie.
  void read_lists_through(WordWindow* window) { lists_ = window; }

 private:
  static bool laid_out_sizes(const Struct& step) {
    return step.data_words == kStepDataWords && step.pointers == kStepPointers;
  }

  WordBounds segment_bounds(std::uint32_t segment) const {
    return WordBounds{reinterpret_cast<std::uintptr_t>(bounds_[segment].begin),
                      reinterpret_cast<std::uintptr_t>(bounds_[segment].end)};
  }

  // Where the block of the step whose struct was read into `first` is mapped, with
  // `blocks` holding its first word; null when it lies outside the segment.
  static const std::uint64_t* block_of(const Struct& step, const std::uint64_t* first,
                                       WordWindow& blocks) {
    const std::uint64_t pointer = first[kStepDataWords];
    if ((pointer & 3) != kListType) return nullptr;
    const auto* at = blocks.mapped(
        layout::near_target(pointer, reinterpret_cast<std::uintptr_t>(step.data + kStepDataWords)));
    return at != nullptr && blocks.load(at, 1) != nullptr ? at : nullptr;
  }

  // A step's block, found in bounds (not found: false), with its struct's words at
  // `first`: its texts end in NUL and are ASCII (any other UTF-8 is left to the field
  // by field check), its enumerants are known, and it is charged what the field by
  // field check would charge: each object's words and one more, and a list's tag and
  // count besides.
  [[gnu::always_inline]] bool check_block(const std::uint64_t* first, const StepWords& words) {
    if (words.block == nullptr) return false;
    const std::uint64_t* entry = words.block + words.entries;
    // The texts lie one after another: the operation and kernel before the metadata
    // list's tag, the entries' names and values after the entries.
    bool ends = texts_end_in_nul(first + kStepDataWords, 2, words.block) &
                texts_end_in_nul(entry, 2 * words.entry_count, entry + 2 * words.entry_count);
    std::uint64_t high = 0;
    for (const std::uint64_t* w = words.block; w < entry - 1; ++w) high |= *w;
    for (const std::uint64_t* w = entry + 2 * words.entry_count;
         w < words.block + words.activities - 1; ++w) {
      high |= *w;
    }
    const std::uint64_t* activity = words.block + words.activities;
    for (std::uint32_t i = 0; i < words.activity_count; ++i) {
      ends &= static_cast<std::uint16_t>(activity[kActivityWords * i]) <= 1;
    }
    const auto kind = static_cast<std::uint16_t>(first[kKindWord] >> kKindShift);
    return ends && (high & 0x8080808080808080ULL) == 0 && kind <= 3 &&
           charge(words.words + 4 + 3 * std::uint64_t{words.entry_count} + words.activity_count);
  }

  // Whether each of the `count` texts whose pointers lie from `pointers` on, laid out
  // one after another from `text`, ends in NUL.
  static bool texts_end_in_nul(const std::uint64_t* pointers, std::uint32_t count,
                               const std::uint64_t* text) {
    const auto* at = reinterpret_cast<const char*>(text);
    bool ends = true;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t bytes = pointers[i] >> 35;
      ends &= at[bytes - 1] == '\0';
      at += (bytes + 7) & ~std::uint64_t{7};
    }
    return ends;
  }

  bool check_fields(const Struct& step) {
    if (!check_text(step.segment, step.pointer(0)) || step.u16(kKindByte) > 3 ||
        !check_text(step.segment, step.pointer(1))) {
      return false;
    }
    StructList metadata;
    if (!read_struct_list(step.segment, step.pointer(2), metadata)) return false;
    for (std::uint32_t i = 0; i < metadata.count; ++i) {
      const Struct entry = metadata[i];
      if (!check_text(entry.segment, entry.pointer(0)) ||
          !check_text(entry.segment, entry.pointer(1))) {
        return false;
      }
    }
    StructList activities;
    if (!read_struct_list(step.segment, step.pointer(3), activities)) return false;
    for (std::uint32_t i = 0; i < activities.count; ++i) {
      if (activities[i].u16(0) > 1) return false;
    }
    return true;
  }

  // Follows a pointer to its object: the object's segment, first word and the
  // pointer word that describes it (the landing pad's own for far pointers). Near
  // pointers, nearly all of them, take the inlined path.
  bool resolve(std::uint32_t segment, const std::uint64_t* at, std::uint32_t& target_segment,
               const std::uint64_t*& target, std::uint64_t& tag) {
    const std::uint64_t word = *at;
    if ((word & 3) >= kFarType) return resolve_far(at, target_segment, target, tag);
    return resolve_near(segment, at, word, target_segment, target, tag);
  }

  bool resolve_near(std::uint32_t segment, const std::uint64_t* at, std::uint64_t word,
                    std::uint32_t& target_segment, const std::uint64_t*& target,
                    std::uint64_t& tag) {
    const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(word)) >> 2;
    const Bounds& bounds = bounds_[segment];
    const std::int64_t position = (at - bounds.begin) + 1 + std::int64_t{offset};
    if (position < 0 || position > bounds.end - bounds.begin) return false;
    target_segment = segment;
    target = bounds.begin + position;
    tag = word;
    return true;
  }

  [[gnu::noinline]] bool resolve_far(const std::uint64_t* at, std::uint32_t& target_segment,
                                     const std::uint64_t*& target, std::uint64_t& tag) {
    std::uint64_t word = *at;
    if ((word & 3) == 3) return false;  // capabilities and reserved kinds have no place here
    const bool twice = (word >> 2) & 1;
    const std::uint32_t far_segment = static_cast<std::uint32_t>(word >> 32);
    const std::uint64_t offset = (word >> 3) & 0x1FFFFFFF;
    if (far_segment >= segments_.size() ||
        offset + (twice ? 2 : 1) > segments_[far_segment].size() || !charge(3)) {
      return false;
    }
    const auto* pad = words(far_segment) + offset;
    const std::uint64_t first = word_at(far_segment, pad);
    if (!twice) {
      if ((first & 3) == kFarType || (first & 3) == 3) return false;
      return resolve_near(far_segment, pad, first, target_segment, target, tag);
    }
    const std::uint64_t landing = first;
    if ((landing & 3) != kFarType || ((landing >> 2) & 1) != 0) return false;
    const std::uint32_t content_segment = static_cast<std::uint32_t>(landing >> 32);
    if (content_segment >= segments_.size()) return false;
    tag = word_at(far_segment, pad + 1);
    if ((tag & 3) == kFarType || (tag & 3) == 3) return false;
    const std::uint64_t position = (landing >> 3) & 0x1FFFFFFF;
    if (position > segments_[content_segment].size()) return false;
    target_segment = content_segment;
    target = words(content_segment) + position;
    return true;
  }

  std::uint64_t word_at(std::uint32_t segment, const std::uint64_t* at) {
    if (lists_ != nullptr) {
      lists_->over(bounds_[segment].begin, bounds_[segment].end);
      if (const std::uint64_t* word = lists_->load(at, 1)) return *word;
    }
    return *at;
  }

  const std::uint64_t* words(std::uint32_t segment) const {
    return reinterpret_cast<const std::uint64_t*>(segments_[segment].begin());
  }

  // Whether [first, first + size) lies in the segment (`first` already does), and
  // counts it (one more than its words, so this count never falls below the
  // reader's).
  bool within(std::uint32_t segment, const std::uint64_t* first, std::uint64_t size) {
    if (static_cast<std::uint64_t>(bounds_[segment].end - first) < size) return false;
    return charge(size + 1);
  }

  bool charge(std::uint64_t size) {
    if (size > budget_) return false;
    budget_ -= size;
    return true;
  }

  struct Bounds {
    const std::uint64_t* begin;
    const std::uint64_t* end;
  };

  const Segments& segments_;
  std::vector<Bounds> bounds_;
  std::uint64_t budget_;
  WordWindow* lists_ = nullptr;
};

// The windows a thread reads plans through: one over the steps' structs (and the
// list's tag and landing pad before them), one over their blocks, which the writer
// lays out after all of a plan's structs.
class PlanWindows {
 public:
  explicit PlanWindows(MessageSource source)
      : structs_(source.fd, source.base, kStructWords),
        blocks_(source.fd, source.base, kBlockWords) {}

  void over(const Walker& walker, std::uint32_t segment) {
    const auto [begin, end] = walker.segment_words(segment);
    structs_.over(begin, end);
    blocks_.over(begin, end);
  }
  WordWindow& structs() { return structs_; }
  WordWindow& blocks() { return blocks_; }

 private:
  // Large enough that a read costs little per byte (system calls are dear under a
  // hypervisor), small enough to stay in cache and to cost little as fresh memory.
  static constexpr std::size_t kStructWords = std::size_t{8} << 10;
  static constexpr std::size_t kBlockWords = std::size_t{32} << 10;

  WordWindow structs_;
  WordWindow blocks_;
};

// Checks every step of a list of steps, and keeps what it found of them in `facts`.
bool check_steps(Walker& walker, std::uint32_t segment, const std::uint64_t* at,
                 PlanWindows& windows, PlanFacts& facts) {
  StructList steps;
  walker.read_lists_through(&windows.structs());
  const bool listed = walker.read_struct_list(segment, at, steps);
  walker.read_lists_through(nullptr);
  if (!listed) return false;
  windows.over(walker, steps.segment);
  bool as_blocks = true;
  bool in_order = true;
  bool every_index_read = steps.data_words == kStepDataWords && steps.pointers == kStepPointers;
  // Where steps are checked where they lie, a plan's steps lie apart from their
  // blocks: the block of a step a few ahead is fetched while this one is checked.
  // Where a pointer leads matters not here: a prefetch never faults.
  const bool prefetch = every_index_read && !windows.blocks().reads_file();
  constexpr std::uint32_t kAhead = 8;
  for (std::uint32_t i = 0; i < steps.count; ++i) {
    if (prefetch && i + kAhead < steps.count) {
      const std::uint64_t* pointer = steps[i + kAhead].data + kStepDataWords;
      const auto block = layout::near_target(*pointer, reinterpret_cast<std::uintptr_t>(pointer));
      for (std::uintptr_t line = 0; line < 4; ++line) {
        __builtin_prefetch(reinterpret_cast<const void*>(block + 64 * line));
      }
    }
    const Struct step = steps[i];
    const std::uint64_t* first =
        every_index_read ? windows.structs().load(step.data, kStepDataWords + kStepPointers)
                         : nullptr;
    if (first == nullptr) {
      every_index_read = false;
      if (!walker.check_step(step, as_blocks)) return false;
      continue;
    }
    in_order &= static_cast<std::uint32_t>(first[0]) == i;
    if (!walker.check_step(step, first, windows.blocks(), as_blocks)) return false;
  }
  facts.steps = steps.count;
  facts.laid_out = as_blocks;
  if (every_index_read) facts.indexed_in_order = in_order;
  return true;
}

}  // namespace

bool wire_check_report_tiles(const Segments& segments, std::uint64_t traversal_limit,
                             std::size_t begin, std::size_t end) {
  Walker walker(segments, traversal_limit);
  Struct root;
  StructList tiles;
  if (!walker.root(root) || !walker.read_struct_list(root.segment, root.pointer(0), tiles) ||
      end > tiles.count) {
    return false;
  }
  for (std::size_t t = begin; t < end; ++t) {
    const Struct tile = tiles[static_cast<std::uint32_t>(t)];
    StructList samples;
    if (!walker.read_struct_list(tile.segment, tile.pointer(0), samples)) return false;
    for (std::uint32_t s = 0; s < samples.count; ++s) {
      const Struct sample = samples[s];
      Struct step;
      bool as_block = true;
      if (!walker.read_struct(sample.segment, sample.pointer(0), step) ||
          !walker.check_step(step, as_block)) {
        return false;
      }
    }
  }
  return true;
}

namespace {

// The list of an application's profiling plans.
bool plan_list(Walker& walker, StructList& plans) {
  Struct root;
  constexpr std::uint32_t kProfileTiles = 9;  // the application's pointer of its plans
  return walker.root(root) &&
         walker.read_struct_list(root.segment, root.pointer(kProfileTiles), plans);
}

}  // namespace

std::optional<std::vector<std::uint64_t>> plan_weights(const Segments& segments,
                                                       std::uint64_t traversal_limit,
                                                       MessageSource source) {
  // Within the reader's limit, which bounds a list of plans of no size.
  Walker walker(segments, traversal_limit);
  StructList plans;
  if (!plan_list(walker, plans)) return std::nullopt;
  // A list's tag, and its landing pad before it, lie apart from the others': they are
  // read from the file a few words at a time.
  WordWindow tags(source.fd, source.base, 4);
  walker.read_lists_through(&tags);
  std::vector<std::uint64_t> weights(plans.count, 1);
  for (std::uint32_t p = 0; p < plans.count; ++p) {
    const Struct plan = plans[p];
    StructList steps;
    if (walker.read_struct_list(plan.segment, plan.pointer(0), steps)) {
      weights[p] += std::uint64_t{steps.count} * (steps.data_words + steps.pointers);
    }
  }
  return weights;
}

bool wire_check_plans(const Segments& segments, std::uint64_t traversal_limit, std::size_t begin,
                      std::size_t end, MessageSource source, PlanFacts* facts) {
  Walker walker(segments, traversal_limit);
  StructList plans;
  if (!plan_list(walker, plans) || end > plans.count) return false;
  PlanWindows windows(source);
  for (std::uint32_t p = static_cast<std::uint32_t>(begin); p < end; ++p) {
    const Struct plan = plans[p];
    if (!check_steps(walker, plan.segment, plan.pointer(0), windows, facts[p])) return false;
  }
  return true;
}

}  // namespace mox_package::detail
