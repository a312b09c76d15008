#include "profile_document.hpp"

#include <capnp/any.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <mox_base/index_table.hpp>
#include <mox_base/json.hpp>
#include <mox_base/parallel.hpp>
#include <mox_profile/cycles.hpp>
#include <span>
#include <string_view>

namespace mox_stack {
namespace {

using mox_base::hash_bytes;
using mox_base::IndexTable;
using mox_package::ProfileReport;
using mox_package::SampleWords;
using mox_package::StepView;
using mox_package::StepWords;
// Arrays of up to one element a sample.
template <typename T>
using LargeVector = std::vector<T, mox_base::LargePageAllocator<T>>;

// Reports of this many samples and more are interned and written on two threads.
constexpr std::size_t kParallelSamples = std::size_t{1} << 16;
// Names of this many steps are remembered, then forgotten.
constexpr std::size_t kKnownNames = std::size_t{1} << 18;
// Pieces of text grow from the first size to the largest.
constexpr std::size_t kLargestPiece = std::size_t{8} << 20;
// Samples written between two checks of the room left; bytes of one at most.
constexpr std::size_t kSampleBatch = 256;
constexpr std::size_t kSampleBytes = 4 * 10 + 6;
// Samples whose keys are hashed, and the slots their look-ups begin at loaded,
// before any of them is looked up: the tables' cache misses then overlap.
constexpr std::size_t kLookupBatch = 16;
// Items the tables of large reports have room for from the start: their slots and
// arrays then begin in large pages, never faulted in page by page.
constexpr std::size_t kLargeTableRoom = 100'000;

struct StepKey {
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::uint32_t operation = 0;
  std::uint32_t kernel = 0;
  std::uint32_t metadata = 0;
  std::uint8_t kind = 0;
  std::uint32_t exchange_event_cycles = 0;
  friend bool operator==(const StepKey&, const StepKey&) = default;
};

// The key's fields in the order the document writes them.
std::array<std::uint32_t, 7> fields_of(const StepKey& key) {
  return {key.phase,
          key.epoch,
          key.operation,
          key.kernel,
          key.metadata,
          key.kind,
          key.exchange_event_cycles};
}

// Gives `array` room for at least a large page of items, so that it lies in large pages.
template <typename T>
void reserve_large_page(LargeVector<T>& array) {
  array.reserve((mox_base::kLargePageBytes + sizeof(T) - 1) / sizeof(T));
}

// Lists of numbers, each stored once in one flat array in order of first
// appearance and found again by its contents.
class ListTable {
 public:
  ListTable() = default;
  // A table whose arrays and slots begin in large pages, for large reports.
  static ListTable in_large_pages() {
    ListTable table;
    table.index_ = IndexTable(kLargeTableRoom);
    reserve_large_page(table.values_);
    reserve_large_page(table.ends_);
    return table;
  }

  static std::uint64_t hash(std::span<const std::uint32_t> list) {
    return hash_bytes(list.data(), list.size_bytes());
  }
  // Index of `list`, appended on first appearance.
  std::uint32_t intern(std::span<const std::uint32_t> list) { return intern(list, hash(list)); }
  // The same for a list whose hash() is `hash`.
  std::uint32_t intern(std::span<const std::uint32_t> list, std::uint64_t hash) {
    bool added = false;
    const std::uint32_t index = index_.find_or_add(
        hash, static_cast<std::uint32_t>(size()),
        [&](std::uint32_t i) {
          const auto known = (*this)[i];
          return std::equal(known.begin(), known.end(), list.begin(), list.end());
        },
        added);
    if (added) {
      values_.insert(values_.end(), list.begin(), list.end());
      ends_.push_back(values_.size());
    }
    return index;
  }
  std::size_t size() const { return ends_.size(); }
  std::span<const std::uint32_t> operator[](std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return {values_.data() + begin, ends_[index] - begin};
  }
  const LargeVector<std::uint32_t>& values() const { return values_; }
  void prefetch(std::uint64_t hash) const { index_.prefetch(hash); }

 private:
  LargeVector<std::uint32_t> values_;
  LargeVector<std::size_t> ends_;
  IndexTable index_;
};

// The operation, kernel and metadata indices of steps met before that lie as the
// writer lays steps out in a report: the block of their texts and metadata right
// after the struct. They are found by their name words: the struct's pointers to the
// operation, kernel and metadata, and the block up to the activities. Pointers in the
// message are relative, so a step whose name words equal those of a step found to
// lie so lies so too, with the same names: it is known without being walked. The
// words are those of the message, which outlives the table. Forgets everything when
// it holds a budget of steps.
class KnownNames {
 public:
  struct Names {
    std::uint32_t operation, kernel, metadata;
  };
  // A step's name words: its pointers to its names (3 words), and the block.
  struct NameWords {
    const std::uint64_t* pointers = nullptr;
    std::string_view block;
  };

  // The name words of the step whose struct (3 data words, 4 pointers) is at
  // `first`, if it were laid out so; pointers null when its activities pointer
  // cannot say where the block would end.
  static NameWords name_words(const std::uint64_t* first) {
    // Longer blocks are walked each time: hashing them would cost as much.
    constexpr std::int32_t kMostBlockWords = 1 << 12;
    const std::uint64_t word = first[kActivities];
    const std::int32_t offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(word)) >> 2;
    if ((word & 3) != 1 || offset < 0 || offset > kMostBlockWords) return {};
    return {first + kPointers,
            {reinterpret_cast<const char*>(first + kBlock),
             static_cast<std::size_t>(offset) * sizeof(std::uint64_t)}};
  }

  // The names of a step with `words`, or null when no step with those words was met.
  const Names* find(const NameWords& words) const {
    const std::uint32_t index =
        index_.find(hash(words), [&](std::uint32_t i) { return equal(i, words); });
    return index == IndexTable::kNone ? nullptr : &known_[index].names;
  }

  // The names of `step` (which lies as the writer lays it out: `step.block` is set),
  // made by `make` on their first appearance.
  template <typename Make>
  Names names_of(const StepWords& step, Make&& make) {
    // Only steps whose block follows their struct are kept: the words of others do
    // not say where their names lie.
    if (step.block != step.first + kBlock) return make();
    const NameWords words{step.first + kPointers, step.names()};
    bool added = false;
    const std::uint32_t index = index_.find_or_add(
        hash(words), static_cast<std::uint32_t>(known_.size()),
        [&](std::uint32_t i) { return equal(i, words); }, added);
    if (!added) return known_[index].names;
    const Names names = make();
    known_.push_back({words, names});
    if (known_.size() > kKnownNames) *this = KnownNames();
    return names;
  }

 private:
  // Where a step's pointers, its activities pointer and the block it would have lie,
  // from its first word: its 3 data words, then the pointers to its operation,
  // kernel, metadata and activities.
  static constexpr std::size_t kPointers = 3;
  static constexpr std::size_t kActivities = kPointers + 3;
  static constexpr std::size_t kBlock = kActivities + 1;

  struct Known {
    NameWords words;
    Names names;
  };

  static std::uint64_t hash(const NameWords& words) {
    // The pointers' words hold the names' sizes and places; the block their bytes.
    std::uint64_t mixed =
        words.pointers[0] ^ std::rotl(words.pointers[1], 21) ^ std::rotl(words.pointers[2], 42);
    mixed *= 0x9E3779B97F4A7C15ULL;
    return hash_bytes(words.block.data(), words.block.size()) ^ mixed ^ (mixed >> 32);
  }
  bool equal(std::uint32_t index, const NameWords& words) const {
    const NameWords& known = known_[index].words;
    return std::equal(words.pointers, words.pointers + 3, known.pointers) &&
           known.block == words.block;
  }

  LargeVector<Known> known_;
  IndexTable index_;
};

// The document's step tables, in order of first appearance over the samples.
struct StepTables {
  std::vector<std::string> strings;
  StringIndices string_indices;
  ListTable metadata_sets;
  LargeVector<StepKey> steps;
  IndexTable step_indices;
};

// A step key's hash: each pair of fields multiplied by its own odd constant, then
// every bit spread over the low half, which the step table uses. Inline, as it is
// taken once a sample.
std::uint64_t hash_of(const StepKey& key) {
  const auto pair = [](std::uint32_t high, std::uint32_t low) {
    return std::uint64_t{high} << 32 | low;
  };
  std::uint64_t hash = pair(key.phase, key.epoch) * 0x9E3779B97F4A7C15ULL;
  hash ^= pair(key.operation, key.kernel) * 0xC2B2AE3D27D4EB4FULL;
  hash ^= pair(key.metadata, key.kind) * 0x165667B19E3779F9ULL;
  hash ^= key.exchange_event_cycles * 0xD6E8FEB86659FD93ULL;
  hash ^= hash >> 29;
  hash *= 0xBF58476D1CE4E5B9ULL;
  return hash ^ (hash >> 32);
}

// Interns samples' steps, without their activities. A step that lies as the writer
// lays it out is read straight from its words, and its operation, kernel and
// metadata, met before in any step, are found by their bytes with one look-up.
class StepInterner {
 public:
  StepInterner(StepTables& tables, KnownNames known_names)
      : tables_(tables), known_names_(std::move(known_names)) {}

  // The key of a step that lies as the writer lays it out (`words.block` is set).
  StepKey key(const StepWords& words) {
    const auto names = known_names_.names_of(words, [&] {
      list_.clear();
      for (std::size_t e = 0; e < words.entry_count; ++e) {
        list_.push_back(intern(words.name(e)));
        list_.push_back(intern(words.value(e)));
      }
      const std::uint32_t metadata = tables_.metadata_sets.intern(list_);
      const std::uint32_t operation = intern(words.operation());
      return KnownNames::Names{operation, intern(words.kernel()), metadata};
    });
    return key(words.first, names);
  }

  // The names of the step whose struct is at `first`, when a step with its name
  // words was met before; null otherwise.
  const KnownNames::Names* known_names(const std::uint64_t* first) const {
    const KnownNames::NameWords words = KnownNames::name_words(first);
    return words.pointers != nullptr ? known_names_.find(words) : nullptr;
  }

  // The key of the step whose struct is at `first`, whose names are `names`.
  static StepKey key(const std::uint64_t* first, const KnownNames::Names& names) {
    const StepWords words{.first = first};
    return {words.phase(),
            words.epoch(),
            names.operation,
            names.kernel,
            names.metadata,
            static_cast<std::uint8_t>(words.kind()),
            words.exchange_event_cycles()};
  }

  // The key of any step, read through its view.
  StepKey key(const StepView& step) {
    const StepWords words = step.words();
    if (words.block != nullptr) return key(words);
    list_.clear();
    for (const auto entry : step.metadata()) {
      list_.push_back(intern(entry.name()));
      list_.push_back(intern(entry.value()));
    }
    StepKey key;
    key.metadata = tables_.metadata_sets.intern(list_);
    key.operation = intern(step.operation());
    key.kernel = intern(step.kernel());
    key.phase = step.phase();
    key.epoch = step.epoch();
    key.kind = static_cast<std::uint8_t>(step.kind());
    key.exchange_event_cycles = step.exchange_event_cycles();
    return key;
  }

  // Index of the step of `key`, whose hash_of() is `hash`.
  std::uint32_t add(const StepKey& key, std::uint64_t hash) {
    bool added = false;
    const std::uint32_t index = tables_.step_indices.find_or_add(
        hash, static_cast<std::uint32_t>(tables_.steps.size()),
        [&](std::uint32_t i) { return tables_.steps[i] == key; }, added);
    if (added) tables_.steps.push_back(key);
    return index;
  }

 private:
  std::uint32_t intern(std::string_view text) {
    return intern_string(tables_.strings, tables_.string_indices, text);
  }

  StepTables& tables_;
  KnownNames known_names_;
  std::vector<std::uint32_t> list_;
};

// Interns the steps of the report's samples in report order, writing their indices
// from `ref` on.
void intern_steps(const ProfileReport& report, StepTables& tables, std::uint32_t* ref) {
  StepInterner interner(tables, KnownNames());
  std::array<StepKey, kLookupBatch> keys;
  std::array<std::uint64_t, kLookupBatch> hashes{};
  for (const auto& tile : report.tiles()) {
    const SampleWords words(tile.samples);
    const std::size_t count = tile.samples.size();
    for (std::size_t s = 0; s < count; s += kLookupBatch) {
      const std::size_t n = std::min(kLookupBatch, count - s);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t* first = words.laid_out() ? words.step_struct(s + i) : nullptr;
        const KnownNames::Names* names = first != nullptr ? interner.known_names(first) : nullptr;
        if (names != nullptr) {
          keys[i] = StepInterner::key(first, *names);
        } else {
          const StepWords step = first != nullptr ? words.step_words(s + i) : StepWords{};
          keys[i] =
              step.block != nullptr ? interner.key(step) : interner.key(tile.samples[s + i].step());
        }
        hashes[i] = hash_of(keys[i]);
        tables.step_indices.prefetch(hashes[i]);
      }
      for (std::size_t i = 0; i < n; ++i) *ref++ = interner.add(keys[i], hashes[i]);
    }
  }
}

// Appends the activities of the list whose pointer is at `pointer` to `list` as kind,
// start and end cycle each, when the list lies as writers lay it out (a near pointer
// to structs of two data words); false, appending nothing, otherwise.
bool append_laid_out_activities(const std::uint64_t* pointer, std::vector<std::uint32_t>& list) {
  const std::uint64_t word = *pointer;
  if ((word & 3) != 1 || ((word >> 32) & 7) != 7) return false;
  // The message check keeps the list, its tag first, within the segment.
  const std::uint64_t* tag =
      pointer + 1 + (static_cast<std::int32_t>(static_cast<std::uint32_t>(word)) >> 2);
  const std::uint32_t count = static_cast<std::uint32_t>(*tag) >> 2;
  if ((*tag & 3) != 0 || (*tag >> 32) != 2 || (word >> 35) != 2 * std::uint64_t{count}) {
    return false;
  }
  for (const std::uint64_t* at = tag + 1; at != tag + 1 + 2 * std::size_t{count}; at += 2) {
    list.push_back(static_cast<std::uint16_t>(at[0]));
    list.push_back(static_cast<std::uint32_t>(at[0] >> 32));
    list.push_back(static_cast<std::uint32_t>(at[1]));
  }
  return true;
}

// Appends the activities of `step` to `list` as kind, start and end cycle each:
// straight from their words where the list lies as writers lay it out, through the
// reader otherwise.
void append_activities(const StepView& step, std::vector<std::uint32_t>& list) {
  const capnp::AnyStruct::Reader any(step.reader());
  const auto data = any.getDataSection();
  if (data.size() % sizeof(std::uint64_t) == 0 && any.getPointerSection().size() > 3 &&
      append_laid_out_activities(reinterpret_cast<const std::uint64_t*>(data.begin()) +
                                     data.size() / sizeof(std::uint64_t) + 3,
                                 list)) {
    return;
  }
  for (const auto activity : step.exchange_activities()) {
    list.push_back(static_cast<std::uint32_t>(activity.kind()));
    list.push_back(activity.start_cycle());
    list.push_back(activity.end_cycle());
  }
}

// Interns the activity lists of the report's samples in report order, writing their
// indices from `ref` on.
void intern_activities(const ProfileReport& report, ListTable& sets, std::uint32_t* ref) {
  // A step's pointer to its activities follows its 3 data words and 3 other pointers.
  constexpr std::size_t kActivitiesPointer = 6;
  std::vector<std::uint32_t> lists;
  std::array<std::size_t, kLookupBatch + 1> ends{};
  std::array<std::uint64_t, kLookupBatch> hashes{};
  const auto list = [&](std::size_t i) {
    return std::span<const std::uint32_t>(lists.data() + ends[i], ends[i + 1] - ends[i]);
  };
  for (const auto& tile : report.tiles()) {
    const SampleWords words(tile.samples);
    const std::size_t count = tile.samples.size();
    for (std::size_t s = 0; s < count; s += kLookupBatch) {
      const std::size_t n = std::min(kLookupBatch, count - s);
      lists.clear();
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t* step = words.laid_out() ? words.step_struct(s + i) : nullptr;
        if (step == nullptr || !append_laid_out_activities(step + kActivitiesPointer, lists)) {
          append_activities(tile.samples[s + i].step(), lists);
        }
        ends[i + 1] = lists.size();
        hashes[i] = ListTable::hash(list(i));
        sets.prefetch(hashes[i]);
      }
      for (std::size_t i = 0; i < n; ++i) *ref++ = sets.intern(list(i), hashes[i]);
    }
  }
}

constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

char* put_text(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

char* put_two(char* out, std::uint32_t value) {
  std::memcpy(out, &kDigitPairs[2 * value], 2);
  return out + 2;
}

// `value` < 100 in one or two digits.
char* put_up_to_two(char* out, std::uint32_t value) {
  if (value < 10) {
    *out = static_cast<char>('0' + value);
    return out + 1;
  }
  return put_two(out, value);
}

// `value` < 10000 in one to four digits.
char* put_up_to_four(char* out, std::uint32_t value) {
  if (value < 100) return put_up_to_two(out, value);
  return put_two(put_up_to_two(out, value / 100), value % 100);
}

// `value` < 10000 in four digits, with leading zeros.
char* put_four(char* out, std::uint32_t value) {
  return put_two(put_two(out, value / 100), value % 100);
}

// Writes `value` in decimal at `out`; returns the end. Groups of four digits, most
// numbers here being small: a few multiplications and table reads each.
char* put_number(char* out, std::uint32_t value) {
  constexpr std::uint32_t kTenThousand = 10'000;
  constexpr std::uint32_t kHundredMillion = 100'000'000;
  if (value < kTenThousand) return put_up_to_four(out, value);
  if (value < kHundredMillion) {
    return put_four(put_up_to_four(out, value / kTenThousand), value % kTenThousand);
  }
  out = put_up_to_two(out, value / kHundredMillion);
  return put_four(put_four(out, value / kTenThousand % kTenThousand), value % kTenThousand);
}

// The same for any count.
char* put_number(char* out, std::uint64_t value) {
  if (value <= std::numeric_limits<std::uint32_t>::max()) {
    return put_number(out, static_cast<std::uint32_t>(value));
  }
  return put_text(out, std::to_string(value));
}

// A JSON string as the JSON writer spells it, then made safe inside a script element.
void append_string(std::string& out, std::string_view text) {
  const std::size_t from = out.size();
  mox_base::append_json_string(out, text);
  for (std::size_t at = out.find_first_of("<>&", from); at != std::string::npos;
       at = out.find_first_of("<>&", at)) {
    const char* escape = out[at] == '<' ? "\\u003c" : out[at] == '>' ? "\\u003e" : "\\u0026";
    out.replace(at, 1, escape);
    at += 6;
  }
}

// An array of `count` items, each of at most `item_bytes` (its comma included),
// written by `each(i, p)` within that room, which returns its end. Room is taken
// for a batch of items at a time.
template <typename Each>
void put_array(TextPieces& text, std::size_t count, std::size_t item_bytes, Each each) {
  constexpr std::size_t kItemBatch = 256;
  char* p = text.room(1);
  *p++ = '[';
  for (std::size_t i = 0; i < count;) {
    text.wrote(p);
    const std::size_t batch_end = std::min(count, i + kItemBatch);
    p = text.room((batch_end - i) * item_bytes);
    for (; i < batch_end; ++i) {
      if (i != 0) *p++ = ',';
      p = each(i, p);
    }
  }
  text.wrote(p);
  p = text.room(1);
  *p++ = ']';
  text.wrote(p);
}

void put_member(TextPieces& text, std::string_view name, std::uint64_t value) {
  char* p = text.room(name.size() + 20);
  text.wrote(put_number(put_text(p, name), value));
}

// Everything before the tiles' array, from the tables.
void write_head(TextPieces& text, const StepTables& tables, const ListTable& activity_sets,
                const ProfileReport& report) {
  text.append("{\"activitySets\":[");
  // An activity: its brackets, three numbers and the commas before them.
  constexpr std::size_t kActivityBytes = 3 * 10 + 5;
  for (std::size_t i = 0; i < activity_sets.size(); ++i) {
    const auto set = activity_sets[i];
    const std::size_t count = set.size() / 3;
    char* p = text.room(3 + count * kActivityBytes);
    if (i != 0) *p++ = ',';
    *p++ = '[';
    for (std::size_t j = 0; j < count; ++j) {
      if (j != 0) *p++ = ',';
      *p++ = '[';
      p = put_number(p, set[3 * j]);
      *p++ = ',';
      p = put_number(p, set[3 * j + 1]);
      *p++ = ',';
      p = put_number(p, set[3 * j + 2]);
      *p++ = ']';
    }
    *p++ = ']';
    text.wrote(p);
  }
  text.append("]");
  put_member(text, ",\"clockHz\":", report.clock_hz());
  text.append(",\"metadata\":");
  const auto& flattened = tables.metadata_sets.values();
  put_array(text, flattened.size(), 12,
            [&](std::size_t i, char* p) { return put_number(p, flattened[i]); });
  text.append(",\"metadataSets\":");
  std::size_t position = 0;
  put_array(text, tables.metadata_sets.size(), 48, [&](std::size_t i, char* p) {
    const std::size_t entries = tables.metadata_sets[i].size();
    *p++ = '[';
    p = put_number(p, position);
    *p++ = ',';
    p = put_number(p, entries / 2);
    *p++ = ']';
    position += entries;
    return p;
  });
  put_member(text, ",\"sampleCount\":", report.sample_count());
  text.append(",\"steps\":");
  put_array(text, tables.steps.size(), 7 * 11 + 3, [&](std::size_t i, char* p) {
    const auto fields = fields_of(tables.steps[i]);
    *p++ = '[';
    for (std::size_t j = 0; j < fields.size(); ++j) {
      if (j != 0) *p++ = ',';
      p = put_number(p, fields[j]);
    }
    *p++ = ']';
    return p;
  });
  text.append(",\"strings\":[");
  std::string spelled;
  for (std::size_t i = 0; i < tables.strings.size(); ++i) {
    spelled.clear();
    if (i != 0) spelled += ',';
    append_string(spelled, tables.strings[i]);
    text.append(spelled);
  }
  text.append("]");
  put_member(text, ",\"tileCount\":", report.tiles().size());
  text.append(",\"tiles\":[");
}

// The text of tiles [first, end) from their samples' refs, as "{...},{...}"
// without the array's brackets.
void write_tiles(TextPieces& text, const ProfileReport& report, std::size_t first, std::size_t end,
                 std::uint32_t origin, const std::uint32_t* step_ref,
                 const std::uint32_t* activity_ref) {
  const auto& tiles = report.tiles();
  for (std::size_t t = first; t < end; ++t) {
    const auto& tile = tiles[t];
    char* p = text.room(48);
    if (t != 0) *p++ = ',';
    p = put_text(p, "{\"physicalTile\":");
    p = put_number(p, tile.physical_tile);
    p = put_text(p, ",\"samples\":[");
    const SampleWords words(tile.samples);
    const std::size_t count = tile.samples.size();
    for (std::size_t s = 0; s < count;) {
      text.wrote(p);
      p = text.room(kSampleBatch * kSampleBytes);
      for (const std::size_t batch_end = std::min(count, s + kSampleBatch); s < batch_end; ++s) {
        std::uint32_t start = 0;
        std::uint32_t end = 0;
        if (words.laid_out()) {
          start = words.start_cycle(s);
          end = words.end_cycle(s);
        } else {
          const auto sample = tile.samples[s];
          start = sample.start_cycle();
          end = sample.end_cycle();
        }
        if (s != 0) *p++ = ',';
        *p++ = '[';
        p = put_number(p, *step_ref++);
        *p++ = ',';
        p = put_number(p, start - origin);
        *p++ = ',';
        p = put_number(p, end - start);
        *p++ = ',';
        p = put_number(p, *activity_ref++);
        *p++ = ']';
      }
    }
    text.wrote(p);
    p = text.room(2);
    text.wrote(put_text(p, "]}"));
  }
}

}  // namespace

char* TextPieces::room(std::size_t bytes) {
  if (pieces_.empty() || pieces_.back().capacity - pieces_.back().size < bytes) {
    const std::size_t last = pieces_.empty() ? 0 : pieces_.back().capacity;
    const std::size_t capacity =
        std::max(bytes, std::clamp(2 * last, first_piece_, std::max(first_piece_, kLargestPiece)));
    pieces_.push_back({std::unique_ptr<char[], Free>(
                           mox_base::LargePageAllocator<char>().allocate(capacity), Free{capacity}),
                       0, capacity});
  }
  return pieces_.back().bytes.get() + pieces_.back().size;
}

void TextPieces::append(std::string_view text) {
  char* p = room(text.size());
  std::memcpy(p, text.data(), text.size());
  wrote(p + text.size());
}

void TextPieces::append(TextPieces&& other) {
  std::move(other.pieces_.begin(), other.pieces_.end(), std::back_inserter(pieces_));
  other.pieces_.clear();
}

std::size_t TextPieces::size() const noexcept {
  std::size_t size = 0;
  for (const auto& piece : pieces_) size += piece.size;
  return size;
}

std::uint32_t intern_string(std::vector<std::string>& strings, StringIndices& indices,
                            std::string_view text) {
  if (auto it = indices.find(text); it != indices.end()) return it->second;
  const auto index = static_cast<std::uint32_t>(strings.size());
  strings.emplace_back(text);
  indices.emplace(std::string(text), index);
  return index;
}

// Steps and activity lists are interned in two passes over the samples, on two
// threads for large reports. The text is then written in two parts, also on two
// threads: the head (which needs every table whole) with the first tiles, and the
// other tiles, split so that both parts have about as many numbers.
ProfileDocument::ProfileDocument(const ProfileReport& report) {
  const std::uint32_t origin = mox_profile::cycle_origin(report);
  const auto& tiles = report.tiles();
  const bool parallel = report.sample_count() >= kParallelSamples;
  const auto run = [parallel](const auto& task) {
    if (parallel) {
      mox_base::run_in_parallel(2, task);
    } else {
      task(0);
      task(1);
    }
  };

  StepTables tables;
  ListTable activity_sets;
  LargeVector<std::uint32_t> step_refs;
  LargeVector<std::uint32_t> activity_refs;
  if (parallel) {
    text_ = TextPieces(mox_base::kLargePageBytes);
    tables.step_indices = IndexTable(kLargeTableRoom);
    reserve_large_page(tables.steps);
    activity_sets = ListTable::in_large_pages();
    reserve_large_page(step_refs);
    reserve_large_page(activity_refs);
  }
  step_refs.resize(report.sample_count());
  activity_refs.resize(report.sample_count());
  run([&](std::size_t task) {
    const ProfileReport view = task == 0 ? report : report.view_for_thread();
    if (task == 0) {
      intern_steps(view, tables, step_refs.data());
    } else {
      intern_activities(view, activity_sets, activity_refs.data());
    }
  });

  // Numbers each part writes: 7 a step, about one an activity field or metadata
  // index, 4 a sample.
  std::size_t head_numbers = 7 * tables.steps.size() + activity_sets.values().size() +
                             tables.metadata_sets.values().size() + 2 * tables.metadata_sets.size();
  const std::size_t half = (head_numbers + 4 * report.sample_count()) / 2;
  std::size_t split = 0;
  std::size_t first_refs = 0;  // samples of the tiles before `split`
  for (; split < tiles.size() && head_numbers < half; ++split) {
    head_numbers += 4 * tiles[split].samples.size();
    first_refs += tiles[split].samples.size();
  }
  TextPieces rest(parallel ? mox_base::kLargePageBytes : TextPieces::kFirstPiece);
  run([&](std::size_t task) {
    const ProfileReport view = task == 0 ? report : report.view_for_thread();
    if (task == 0) {
      write_head(text_, tables, activity_sets, report);
      write_tiles(text_, view, 0, split, origin, step_refs.data(), activity_refs.data());
    } else {
      write_tiles(rest, view, split, tiles.size(), origin, step_refs.data() + first_refs,
                  activity_refs.data() + first_refs);
    }
  });
  text_.append(std::move(rest));
  text_.append("]}");
}

void ProfileDocument::append_to(std::string& out) const {
  out.reserve(out.size() + size());
  text_.for_each([&](std::string_view piece) { out += piece; });
}

std::string profile_document(const mox_package::ProfileReport& report) {
  const ProfileDocument document(report);
  std::string out;
  document.append_to(out);
  return out;
}

}  // namespace mox_stack
