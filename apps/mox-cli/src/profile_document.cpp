#include "profile_document.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <mox_base/index_table.hpp>
#include <mox_base/json.hpp>
#include <mox_base/parallel.hpp>
#include <mox_profile/cycles.hpp>
#include <span>
#include <stdexcept>
#include <string_view>

namespace mox_stack {
namespace {

using mox_package::ProfileReport;

// Names met before are remembered up to this many bytes of keys, then forgotten.
// Documents of this many sample references and more write their tiles on all
// workers.
constexpr std::size_t kParallelRefs = std::size_t{1} << 17;
constexpr std::size_t kKnownNameBytes = std::size_t{32} << 20;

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

using mox_base::hash_bytes;

struct StepKeyHash {
  std::size_t operator()(const StepKey& key) const noexcept {
    const auto fields = fields_of(key);
    return hash_bytes(fields.data(), sizeof fields);
  }
};

using mox_base::IndexTable;

// Lists of numbers, each stored once in one flat array in order of first
// appearance and found again by its contents.
class ListTable {
 public:
  // Index of `list`, appended on first appearance.
  std::uint32_t intern(std::span<const std::uint32_t> list) {
    bool added = false;
    const std::uint32_t index = index_.find_or_add(
        hash_bytes(list.data(), list.size_bytes()), static_cast<std::uint32_t>(size()),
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
  const std::vector<std::uint32_t>& values() const { return values_; }

 private:
  std::vector<std::uint32_t> values_;
  std::vector<std::size_t> ends_;
  IndexTable index_;
};

// The operation, kernel and metadata indices of steps met before, found by the
// bytes those fields lie in and the sizes of the operation and kernel. Forgets
// everything when its keys pass a budget.
class KnownNames {
 public:
  struct Names {
    std::uint32_t operation, kernel, metadata;
  };

  // The names of `words`, made by `make` on their first appearance.
  template <typename Make>
  Names names_of(const mox_package::StepWords& words, Make&& make) {
    bool added = false;
    const std::uint32_t index = keys_.intern(words.names(), added);
    if (!added) {
      const Known& known = known_[index];
      // Equal bytes with other sizes: texts with NUL bytes inside them, never kept.
      return known.sizes == words.name_sizes() ? known.names : make();
    }
    const Names names = make();
    known_.push_back({names, words.name_sizes()});
    if (keys_.bytes() > kKnownNameBytes) *this = KnownNames();
    return names;
  }

 private:
  struct Known {
    Names names;
    std::uint64_t sizes;
  };
  mox_base::ByteStrings keys_;
  std::vector<Known> known_;
};

std::size_t digits(std::uint64_t value) {
  std::size_t count = 1;
  while (value >= 10) {
    value /= 10;
    ++count;
  }
  return count;
}

void append_number(std::string& out, std::uint64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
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

template <typename Each>
void append_array(std::string& out, std::size_t count, Each each) {
  out += '[';
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    each(i);
  }
  out += ']';
}

}  // namespace

std::uint32_t intern_string(std::vector<std::string>& strings, StringIndices& indices,
                            std::string_view text) {
  if (auto it = indices.find(text); it != indices.end()) return it->second;
  const auto index = static_cast<std::uint32_t>(strings.size());
  strings.emplace_back(text);
  indices.emplace(std::string(text), index);
  return index;
}

ProfileDocument::ProfileDocument(const ProfileReport& report) : report_(report) {
  origin_ = mox_profile::cycle_origin(report);

  std::vector<std::string> strings;
  StringIndices string_indices;
  ListTable metadata_sets;
  std::vector<StepKey> steps;
  IndexTable step_indices;
  ListTable activity_sets;
  // Every sample's fields are interned in the document's order; fields met before
  // add nothing. Steps (with their names) and activity lists go into tables of their
  // own, so they are interned in two passes over the samples: on two threads for
  // large reports. A step that lies as the writer lays it out is read straight from
  // its words, and its operation, kernel and metadata, met before in any step, are
  // found by their bytes with one look-up.
  const std::size_t sample_count = report.sample_count();
  const auto& tiles = report.tiles();
  step_refs_.resize(sample_count);
  activity_refs_.resize(sample_count);
  std::vector<std::size_t> step_bytes(tiles.size());      // per tile, all but activity refs
  std::vector<std::size_t> activity_bytes(tiles.size());  // per tile, its activity refs

  const auto intern_steps = [&] {
    KnownNames known;
    std::vector<std::uint32_t> list;
    const auto intern = [&](std::string_view text) {
      return intern_string(strings, string_indices, text);
    };
    std::uint32_t* ref = step_refs_.data();
    for (std::size_t t = 0; t < tiles.size(); ++t) {
      const auto& tile = tiles[t];
      std::size_t bytes = (t != 0) + std::strlen("{\"physicalTile\":,\"samples\":[]}") +
                          digits(tile.physical_tile) +
                          (tile.samples.empty() ? 0 : tile.samples.size() - 1);
      for (const auto sample : tile.samples) {
        const mox_package::StepView step = sample.step();
        const mox_package::StepWords words = step.words();
        StepKey key;
        list.clear();
        if (words.block != nullptr) {
          const auto names = known.names_of(words, [&] {
            for (std::size_t e = 0; e < words.entry_count; ++e) {
              list.push_back(intern(words.name(e)));
              list.push_back(intern(words.value(e)));
            }
            const std::uint32_t metadata = metadata_sets.intern(list);
            const std::uint32_t operation = intern(words.operation());
            return KnownNames::Names{operation, intern(words.kernel()), metadata};
          });
          key.operation = names.operation;
          key.kernel = names.kernel;
          key.metadata = names.metadata;
        } else {
          for (const auto entry : step.metadata()) {
            list.push_back(intern(entry.name()));
            list.push_back(intern(entry.value()));
          }
          key.metadata = metadata_sets.intern(list);
          key.operation = intern(step.operation());
          key.kernel = intern(step.kernel());
        }
        key.phase = step.phase();
        key.epoch = step.epoch();
        key.kind = static_cast<std::uint8_t>(step.kind());
        key.exchange_event_cycles = step.exchange_event_cycles();
        bool added = false;
        const std::uint32_t step_index = step_indices.find_or_add(
            StepKeyHash{}(key), static_cast<std::uint32_t>(steps.size()),
            [&](std::uint32_t i) { return steps[i] == key; }, added);
        if (added) steps.push_back(key);
        *ref++ = step_index;
        // "[step,offset,duration,activities]": the activities by their own pass.
        bytes += 5 + digits(step_index) + digits(sample.start_cycle() - origin_) +
                 digits(sample.end_cycle() - sample.start_cycle());
      }
      step_bytes[t] = bytes;
    }
  };
  const auto intern_activities = [&](const ProfileReport& view) {
    std::vector<std::uint32_t> list;
    std::uint32_t* ref = activity_refs_.data();
    for (std::size_t t = 0; t < tiles.size(); ++t) {
      std::size_t bytes = 0;
      for (const auto sample : view.tiles()[t].samples) {
        list.clear();
        for (const auto activity : sample.step().exchange_activities()) {
          list.push_back(static_cast<std::uint32_t>(activity.kind()));
          list.push_back(activity.start_cycle());
          list.push_back(activity.end_cycle());
        }
        *ref = activity_sets.intern(list);
        bytes += digits(*ref++);
      }
      activity_bytes[t] = bytes;
    }
  };
  if (2 * sample_count >= kParallelRefs) {
    mox_base::run_in_parallel(2, [&](std::size_t task) {
      if (task == 0) {
        intern_steps();
      } else {
        intern_activities(report.view_for_thread());
      }
    });
  } else {
    intern_steps();
    intern_activities(report);
  }
  tiles_size_ = 2 + 1;  // "[" "]" and the document's closing "}"
  tile_offsets_.reserve(tiles.size());
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    tile_offsets_.push_back(tiles_size_ - 2);  // after "[" and the tiles before
    tiles_size_ += step_bytes[t] + activity_bytes[t];
  }

  std::string& out = head_;
  out += "{\"activitySets\":";
  append_array(out, activity_sets.size(), [&](std::size_t i) {
    const auto set = activity_sets[i];
    append_array(out, set.size() / 3, [&](std::size_t j) {
      out += '[';
      append_number(out, set[3 * j]);
      out += ',';
      append_number(out, set[3 * j + 1]);
      out += ',';
      append_number(out, set[3 * j + 2]);
      out += ']';
    });
  });
  out += ",\"clockHz\":";
  append_number(out, report.clock_hz());
  out += ",\"metadata\":";
  const auto& flattened = metadata_sets.values();
  append_array(out, flattened.size(), [&](std::size_t i) { append_number(out, flattened[i]); });
  out += ",\"metadataSets\":";
  std::size_t position = 0;
  append_array(out, metadata_sets.size(), [&](std::size_t i) {
    out += '[';
    append_number(out, position);
    out += ',';
    append_number(out, metadata_sets[i].size() / 2);
    out += ']';
    position += metadata_sets[i].size();
  });
  out += ",\"sampleCount\":";
  append_number(out, sample_count);
  out += ",\"steps\":";
  append_array(out, steps.size(), [&](std::size_t i) {
    const auto fields = fields_of(steps[i]);
    append_array(out, std::size(fields), [&](std::size_t j) { append_number(out, fields[j]); });
  });
  out += ",\"strings\":";
  append_array(out, strings.size(), [&](std::size_t i) { append_string(out, strings[i]); });
  out += ",\"tileCount\":";
  append_number(out, report.tiles().size());
  out += ",\"tiles\":";
}

void ProfileDocument::append_to(std::string& out) const {
  out += head_;
  const std::size_t start = out.size();
  out.resize(start + tiles_size_);
  char* const base = out.data() + start;
  const auto& tiles = report_.tiles();

  // Every tile's text has its known place, so runs of tiles are written on threads
  // of their own, each with its own view of the report.
  std::vector<std::uint64_t> weights;
  std::vector<std::size_t> first_refs;  // per tile: its first sample's index
  weights.reserve(tiles.size());
  first_refs.reserve(tiles.size());
  std::size_t refs = 0;
  for (const auto& tile : tiles) {
    weights.push_back(tile.samples.size() + 1);
    first_refs.push_back(refs);
    refs += tile.samples.size();
  }
  const unsigned workers = 2 * refs >= kParallelRefs ? mox_base::default_workers() : 1U;
  const auto bounds = mox_base::split_by_weight(weights, workers);
  std::vector<char*> ends(bounds.empty() ? 0 : bounds.size() - 1);
  mox_base::run_in_parallel(ends.size(), [&](std::size_t r) {
    const ProfileReport view = report_.view_for_thread();
    char* p = base + tile_offsets_[bounds[r]];
    char* const end = base + tiles_size_;
    auto put = [&p](char c) { *p++ = c; };
    auto number = [&p, end](std::uint64_t value) { p = std::to_chars(p, end, value).ptr; };
    auto literal = [&p](std::string_view text) {
      std::memcpy(p, text.data(), text.size());
      p += text.size();
    };
    for (std::size_t t = bounds[r]; t < bounds[r + 1]; ++t) {
      const auto& tile = view.tiles()[t];
      const std::uint32_t* step_ref = step_refs_.data() + first_refs[t];
      const std::uint32_t* activity_ref = activity_refs_.data() + first_refs[t];
      if (t != 0) put(',');
      literal("{\"physicalTile\":");
      number(tile.physical_tile);
      literal(",\"samples\":[");
      for (std::size_t s = 0; s < tile.samples.size(); ++s) {
        const auto sample = tile.samples[s];
        if (s != 0) put(',');
        put('[');
        number(*step_ref++);
        put(',');
        number(static_cast<std::uint32_t>(sample.start_cycle() - origin_));
        put(',');
        number(static_cast<std::uint32_t>(sample.end_cycle() - sample.start_cycle()));
        put(',');
        number(*activity_ref++);
        put(']');
      }
      literal("]}");
    }
    ends[r] = p;
  });
  for (std::size_t r = 0; r < ends.size(); ++r) {
    const std::size_t next = r + 1 < ends.size() ? tile_offsets_[bounds[r + 1]] : tiles_size_ - 2;
    if (ends[r] != base + next) throw std::logic_error("profile document size mismatch");
  }
  base[0] = '[';
  base[tiles_size_ - 2] = ']';
  base[tiles_size_ - 1] = '}';
}

std::string profile_document(const mox_package::ProfileReport& report) {
  const ProfileDocument document(report);
  std::string out;
  out.reserve(document.size());
  document.append_to(out);
  return out;
}

}  // namespace mox_stack
