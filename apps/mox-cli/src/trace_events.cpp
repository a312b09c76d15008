#include "trace_events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <mox_base/index_table.hpp>
#include <mox_base/json.hpp>
#include <mox_base/parallel.hpp>
#include <mox_profile/cycles.hpp>
#include <stdexcept>

namespace mox_stack {
namespace {

__extension__ using Wide = unsigned __int128;

constexpr std::uint64_t kMicrosecondsPerSecond = 1000000;
// 10^38 < 2^128: the decimal digits of a fraction of 38 bits fit a Wide.
constexpr unsigned kMaxFractionBits = 38;
constexpr std::size_t kFlushBytes = std::size_t{1} << 16;
// Steps often repeat between samples; the text of those seen is kept up to this
// many bytes, then forgotten all at once.
constexpr std::size_t kStepCacheBytes = std::size_t{8} << 20;
// Reports of this many samples and more are written on all workers, this many
// samples to a worker at a time.
constexpr std::uint64_t kParallelSamples = std::uint64_t{1} << 16;
constexpr std::size_t kSamplesPerRun = std::size_t{1} << 14;

using mox_package::ProfileExchangeActivityKind;

// Appends the decimal digits of `value`.
void append_decimal(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// The parts of a sample's event that depend only on its step's texts and numbers
// (not on its activities).
struct StepText {
  std::string head;  // {"ph":"X","name":…,"cat":…,"pid":1,"tid":
  std::string tail;  // ,"args":{…}}
  std::size_t bytes() const { return sizeof(StepText) + head.size() + tail.size(); }
};

StepText step_text(const mox_package::StepView& step) {
  using mox_base::append_json_string;
  const std::string_view kind = mox_profile::kind_name(mox_profile::kind_of(step));
  const std::string_view operation = step.operation();
  StepText text;
  text.head.append(R"({"ph":"X","name":)");
  append_json_string(text.head, operation.empty() ? kind : operation);
  text.head.append(R"(,"cat":)");
  append_json_string(text.head, kind);
  text.head.append(R"(,"pid":1,"tid":)");
  text.tail.append(R"(,"args":{"kernel":)");
  append_json_string(text.tail, step.kernel());
  text.tail.append(R"(,"phase":)");
  append_decimal(text.tail, step.phase());
  text.tail.append(R"(,"epoch":)");
  append_decimal(text.tail, step.epoch());
  text.tail.append(R"(,"metadata":[)");
  bool first = true;
  for (const auto entry : step.metadata()) {
    text.tail.append(first ? R"({"name":)" : R"(,{"name":)");
    append_json_string(text.tail, entry.name());
    text.tail.append(R"(,"value":)");
    append_json_string(text.tail, entry.value());
    text.tail.append("}");
    first = false;
  }
  text.tail.append(R"(],"exchangeEventCycles":)");
  append_decimal(text.tail, step.exchange_event_cycles());
  text.tail.append("}}");
  return text;
}

void append_raw(std::string& out, const void* data, std::size_t size) {
  out.append(static_cast<const char*>(data), size);
}

// Appends bytes that key a step's text: two steps append the same bytes only when
// their texts are equal. Its numbers, then its operation, kernel and metadata as
// they lie (with the sizes that tell where texts end) when the step lies as the
// writer lays it out, its texts otherwise.
void append_text_key(const mox_package::StepView& step, const mox_package::StepWords& words,
                     std::string& out) {
  const std::uint32_t numbers[] = {step.phase(), step.epoch(), step.exchange_event_cycles(),
                                   static_cast<std::uint32_t>(step.kind())};
  append_raw(out, numbers, sizeof numbers);
  if (words.block != nullptr) {
    out += '\1';
    const std::uint64_t sizes = words.name_sizes();
    append_raw(out, &sizes, sizeof sizes);
    out.append(words.names());
    return;
  }
  out += '\0';
  const auto append_text = [&](std::string_view text) {
    const auto size = static_cast<std::uint32_t>(text.size());
    append_raw(out, &size, sizeof size);
    out.append(text);
  };
  append_text(step.operation());
  append_text(step.kernel());
  for (const auto entry : step.metadata()) {
    append_text(entry.name());
    append_text(entry.value());
  }
}

// Values made from keys, kept until their bytes pass a budget, then forgotten all at
// once. A value returned stays valid until the next call.
template <typename Value>
class KeyedCache {
 public:
  template <typename Make, typename Size>
  const Value& find_or_make(std::string_view key, Make&& make, Size&& size) {
    bool added = false;
    const std::uint32_t index = keys_.intern(key, added);
    if (!added) return values_[index];
    values_.push_back(make());
    bytes_ += size(values_.back());
    if (bytes_ + keys_.bytes() < kStepCacheBytes) return values_.back();
    Value last = std::move(values_.back());
    *this = KeyedCache();
    last_ = std::move(last);
    return last_;
  }

 private:
  mox_base::ByteStrings keys_;
  std::deque<Value> values_;
  std::size_t bytes_ = 0;
  Value last_;
};

// The texts of the steps seen so far, and their activities as nested spans for a
// sample of unbounded length, each found by the bytes it is made from: steps that
// differ only in their activities share their texts, and the other way round.
class StepCache {
 public:
  const StepText& text_of(const mox_package::StepView& step, const mox_package::StepWords& words) {
    key_.clear();
    append_text_key(step, words, key_);
    return texts_.find_or_make(
        key_, [&] { return step_text(step); }, [](const StepText& text) { return text.bytes(); });
  }

  const std::vector<ActivitySpan>& spans_of(const mox_package::StepView& step,
                                            const mox_package::StepWords& words) {
    key_.clear();
    if (words.block != nullptr) {
      key_ += '\1';
      append_raw(key_, words.block + words.activities,
                 2 * std::size_t{words.activity_count} * sizeof(std::uint64_t));
    } else {
      key_ += '\0';
      for (const auto activity : step.exchange_activities()) {
        const std::uint32_t fields[] = {static_cast<std::uint32_t>(activity.kind()),
                                        activity.start_cycle(), activity.end_cycle()};
        append_raw(key_, fields, sizeof fields);
      }
    }
    return spans_.find_or_make(
        key_,
        [&] {
          activities_.clear();
          for (const auto activity : step.exchange_activities()) {
            activities_.push_back(activity.to_activity());
          }
          return nested_activity_spans(activities_, std::numeric_limits<std::uint32_t>::max());
        },
        [](const std::vector<ActivitySpan>& spans) {
          return sizeof spans + spans.size() * sizeof(ActivitySpan);
        });
  }

 private:
  std::string key_;                                               // scratch: the bytes looked up
  std::vector<mox_package::ProfileExchangeActivity> activities_;  // scratch
  KeyedCache<StepText> texts_;
  KeyedCache<std::vector<ActivitySpan>> spans_;
};

// Merges overlapping or touching [start, end) spans of one kind, sorted by start.
std::vector<ActivitySpan> merged(std::vector<ActivitySpan> spans) {
  std::sort(spans.begin(), spans.end(),
            [](const ActivitySpan& a, const ActivitySpan& b) { return a.start < b.start; });
  std::vector<ActivitySpan> result;
  for (const auto& span : spans) {
    if (!result.empty() && span.start <= result.back().end) {
      result.back().end = std::max(result.back().end, span.end);
    } else {
      result.push_back(span);
    }
  }
  return result;
}

// Buffers the trace text and hands it to the sink in large pieces.
class TraceText {
 public:
  explicit TraceText(const std::function<void(std::string_view)>& out) : out_(out) {}
  std::string& buffer() { return buffer_; }
  // Starts the next element of the event array.
  std::string& next_event() {
    if (buffer_.size() >= kFlushBytes) flush();
    buffer_.append(first_ ? "\n" : ",\n");
    first_ = false;
    return buffer_;
  }
  void flush() {
    if (!buffer_.empty()) out_(buffer_);
    buffer_.clear();
  }

 private:
  const std::function<void(std::string_view)>& out_;
  std::string buffer_;
  bool first_ = true;
};

// Appends the events of samples [from, to) of a tile that the selection keeps, each
// after ",\n" (they always follow the metadata events), handing full texts to `out`
// when it is given; returns how many events.
std::size_t write_tile_events(const mox_package::TileProfile& tile, std::size_t from,
                              std::size_t to, const TraceClock& clock, std::uint32_t origin,
                              const TraceSelection& selection, StepCache& steps, std::string& text,
                              const std::function<void(std::string_view)>* out) {
  if (!selection.holds_tile(tile.physical_tile)) return 0;
  std::size_t events = 0;
  // One complete event of the tile over cycles [start, end) of the time line.
  auto complete = [&](std::uint64_t start, std::uint64_t end) {
    const std::uint64_t ts = clock.units(start);
    append_decimal(text, tile.physical_tile);
    text.append(",\"ts\":");
    clock.append(text, ts);
    text.append(",\"dur\":");
    clock.append(text, clock.units(end) - ts);
    ++events;
  };
  for (std::size_t i = from; i < to; ++i) {
    const auto sample = tile.samples[i];
    const std::uint64_t offset = static_cast<std::uint32_t>(sample.start_cycle() - origin);
    const std::uint32_t duration = mox_profile::duration(sample);
    if (!selection.overlaps(offset, offset + duration)) continue;
    if (out != nullptr && text.size() >= kFlushBytes) {
      (*out)(text);
      text.clear();
    }
    const mox_package::StepView step = sample.step();
    const mox_package::StepWords words = step.words();
    const StepText& cached = steps.text_of(step, words);
    text.append(",\n");
    text.append(cached.head);
    complete(offset, offset + duration);
    text.append(cached.tail);
    const bool active =
        words.block != nullptr ? words.activity_count != 0 : !step.exchange_activities().empty();
    if (!active) continue;
    // Cutting the step's spans to this sample gives the spans nested_activity_spans
    // would give for it: min(·, duration) keeps their order and nesting.
    for (const auto& whole : steps.spans_of(step, words)) {
      const ActivitySpan span{whole.kind, std::min(whole.start, duration),
                              std::min(whole.end, duration)};
      if (span.start >= span.end) continue;
      text.append(
          span.kind == ProfileExchangeActivityKind::Send
              ? ",\n{\"ph\":\"X\",\"name\":\"send\",\"cat\":\"exchange\",\"pid\":1,\"tid\":"
              : ",\n{\"ph\":\"X\",\"name\":\"receive\",\"cat\":\"exchange\",\"pid\":1,\"tid\":");
      complete(offset + span.start, offset + span.end);
      text.append("}");
    }
  }
  return events;
}

}  // namespace

TraceClock::TraceClock(std::uint64_t clock_hz) : clock_hz_(clock_hz) {
  while ((Wide{1} << fraction_bits_) * kMicrosecondsPerSecond < clock_hz_ &&
         fraction_bits_ < kMaxFractionBits) {
    ++fraction_bits_;
  }
}

std::uint64_t TraceClock::units(std::uint64_t cycles) const {
  // In 64 bits when the product fits, as it does for every realistic clock.
  std::uint64_t scaled = 0;
  if (fraction_bits_ < 64 - 20 &&
      !__builtin_mul_overflow(cycles, kMicrosecondsPerSecond << fraction_bits_, &scaled) &&
      scaled <= std::numeric_limits<std::uint64_t>::max() - clock_hz_ / 2) {
    return (scaled + clock_hz_ / 2) / clock_hz_;
  }
  const Wide wide = (Wide{cycles} * kMicrosecondsPerSecond) << fraction_bits_;
  return static_cast<std::uint64_t>((wide + clock_hz_ / 2) / clock_hz_);
}

void TraceClock::append(std::string& out, std::uint64_t units) const {
  append_decimal(out, units >> fraction_bits_);
  const std::uint64_t fraction = units & ((std::uint64_t{1} << fraction_bits_) - 1);
  if (fraction == 0) return;
  // fraction / 2^n = fraction * 5^n / 10^n: n decimal digits, exactly. Written as the
  // digits of 10^n + fraction * 5^n without their leading 1, so the zeros in front
  // come with them; in 64 bits while that sum stays below 2 * 10^18.
  char text[48];
  char* end = nullptr;
  if (fraction_bits_ <= 18) {
    std::uint64_t digits = fraction;
    std::uint64_t one = 1;
    for (unsigned i = 0; i < fraction_bits_; ++i) {
      digits *= 5;
      one *= 10;
    }
    end = std::to_chars(text, text + sizeof text, one + digits).ptr;
  } else {
    Wide digits = fraction;
    Wide one = 1;
    for (unsigned i = 0; i < fraction_bits_; ++i) {
      digits *= 5;
      one *= 10;
    }
    digits += one;
    end = text + fraction_bits_ + 1;
    for (char* c = end; c != text;) {
      *--c = static_cast<char>('0' + static_cast<unsigned>(digits % 10));
      digits /= 10;
    }
  }
  while (end[-1] == '0') --end;
  text[0] = '.';
  out.append(text, end);
}

std::vector<ActivitySpan> nested_activity_spans(
    std::span<const mox_package::ProfileExchangeActivity> activities, std::uint32_t duration) {
  std::vector<ActivitySpan> sends;
  std::vector<ActivitySpan> receives;
  for (const auto& activity : activities) {
    const ActivitySpan span{activity.kind, std::min(activity.start_cycle, duration),
                            std::min(activity.end_cycle, duration)};
    if (span.start >= span.end) continue;
    (span.kind == ProfileExchangeActivityKind::Send ? sends : receives).push_back(span);
  }
  sends = merged(std::move(sends));
  std::vector<ActivitySpan> result = sends;
  for (ActivitySpan receive : merged(std::move(receives))) {
    // Cut at every send boundary inside the receive; sends are disjoint and sorted.
    for (const auto& send : sends) {
      if (send.end <= receive.start) continue;
      if (send.start >= receive.end) break;
      for (const std::uint32_t cut : {send.start, send.end}) {
        if (receive.start < cut && cut < receive.end) {
          result.push_back({receive.kind, receive.start, cut});
          receive.start = cut;
        }
      }
    }
    result.push_back(receive);
  }
  std::stable_sort(result.begin(), result.end(), [](const ActivitySpan& a, const ActivitySpan& b) {
    return a.start != b.start ? a.start < b.start
                              : a.kind == ProfileExchangeActivityKind::Send &&
                                    b.kind != ProfileExchangeActivityKind::Send;
  });
  return result;
}

bool TraceSelection::holds_tile(std::uint32_t physical_tile) const {
  if (tiles.empty()) return true;
  return std::any_of(tiles.begin(), tiles.end(), [&](const auto& range) {
    return range.first <= physical_tile && physical_tile <= range.second;
  });
}

bool TraceSelection::overlaps(std::uint64_t start, std::uint64_t end) const {
  // A sample of no cycles overlaps the window when it lies inside it.
  return std::max(start, from) < (to ? std::min(end, *to) : end) ||
         (start == end && from <= start && (!to || start < *to));
}

TraceCounts write_trace_events(const mox_package::ProfileReport& report,
                               const std::function<void(std::string_view)>& out,
                               const TraceSelection& selection) {
  if (report.clock_hz() == 0) {
    throw std::runtime_error("profile clock is 0 Hz: cycles cannot be converted to time");
  }
  const TraceClock clock(report.clock_hz());
  const std::uint32_t origin = mox_profile::cycle_origin(report);

  std::vector<std::uint32_t> tiles;
  for (const auto& tile : report.tiles()) {
    if (selection.holds_tile(tile.physical_tile)) tiles.push_back(tile.physical_tile);
  }
  std::sort(tiles.begin(), tiles.end());
  tiles.erase(std::unique(tiles.begin(), tiles.end()), tiles.end());

  TraceText text(out);
  text.buffer().append(R"({"displayTimeUnit":"ns","traceEvents":[)");
  text.next_event().append(
      R"({"ph":"M","name":"process_name","pid":1,"args":{"name":"MOX device"}})");
  for (const std::uint32_t tile : tiles) {
    fmt::format_to(
        std::back_inserter(text.next_event()),
        R"({{"ph":"M","name":"thread_name","pid":1,"tid":{0},"args":{{"name":"tile {0}"}}}})",
        tile);
    fmt::format_to(
        std::back_inserter(text.next_event()),
        R"({{"ph":"M","name":"thread_sort_index","pid":1,"tid":{0},"args":{{"sort_index":{0}}}}})",
        tile);
  }

  TraceCounts counts;
  counts.tiles = tiles.size();
  // A sample's events depend on it alone, so runs of samples are written on threads
  // of their own, a batch at a time, each into its own text and with its own cache of
  // step texts; the texts are handed on in sample order. One worker hands on its
  // text whenever it is full.
  const auto& report_tiles = report.tiles();
  std::vector<std::size_t> first_samples;  // per tile, then the total
  first_samples.reserve(report_tiles.size() + 1);
  std::size_t total = 0;
  for (const auto& tile : report_tiles) {
    first_samples.push_back(total);
    total += tile.samples.size();
  }
  first_samples.push_back(total);
  const unsigned workers = total >= kParallelSamples ? mox_base::default_workers() : 1U;
  struct Worker {
    mox_package::ProfileReport view;
    StepCache steps;
    std::string text;
    std::size_t events = 0;
  };
  std::vector<Worker> runs;
  for (unsigned w = 0; w < workers; ++w) runs.push_back({report.view_for_thread(), {}, {}, 0});
  text.flush();
  for (std::size_t batch = 0; batch < total; batch += workers * kSamplesPerRun) {
    mox_base::run_in_parallel(workers, [&](std::size_t w) {
      Worker& run = runs[w];
      const std::size_t begin = std::min(total, batch + w * kSamplesPerRun);
      const std::size_t end = std::min(total, begin + kSamplesPerRun);
      // The tile of sample `begin`, and each tile after it up to `end`.
      std::size_t t = static_cast<std::size_t>(
          std::upper_bound(first_samples.begin(), first_samples.end(), begin) -
          first_samples.begin() - 1);
      for (std::size_t at = begin; at < end; ++t) {
        const std::size_t to = std::min(end, first_samples[t + 1]);
        run.events += write_tile_events(run.view.tiles()[t], at - first_samples[t],
                                        to - first_samples[t], clock, origin, selection, run.steps,
                                        run.text, workers == 1 ? &out : nullptr);
        at = to;
      }
    });
    for (Worker& run : runs) {
      if (!run.text.empty()) out(run.text);
      run.text.clear();
    }
  }
  for (const Worker& run : runs) counts.events += run.events;
  text.buffer().append("\n]}\n");
  text.flush();
  return counts;
}

}  // namespace mox_stack
