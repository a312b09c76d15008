#include "trace_events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <mox_profile/cycles.hpp>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_map>

namespace mox_stack {
namespace {

__extension__ using Wide = unsigned __int128;

constexpr std::uint64_t kMicrosecondsPerSecond = 1000000;
// 10^38 < 2^128: the decimal digits of a fraction of 38 bits fit a Wide.
constexpr unsigned kMaxFractionBits = 38;
constexpr std::size_t kFlushBytes = std::size_t{1} << 16;
// Steps are shared between samples; their text is kept for this many at a time.
constexpr std::size_t kCachedSteps = 4096;

using mox_package::ProfileExchangeActivityKind;

std::string json_string(std::string_view text) {
  return nlohmann::ordered_json(std::string(text)).dump();
}

// The parts of a sample's event that depend only on its step.
struct StepText {
  std::string head;  // {"ph":"X","name":…,"cat":…,"pid":1,"tid":
  std::string tail;  // ,"args":{…}}
};

StepText step_text(const mox_package::ProfileStep& step) {
  const std::string_view kind = mox_profile::kind_name(mox_profile::kind_of(step));
  StepText text;
  text.head =
      fmt::format(R"({{"ph":"X","name":{},"cat":{},"pid":1,"tid":)",
                  json_string(step.operation.empty() ? kind : step.operation), json_string(kind));
  text.tail = fmt::format(R"(,"args":{{"kernel":{},"phase":{},"epoch":{},"metadata":[)",
                          json_string(step.kernel), step.phase, step.epoch);
  for (std::size_t i = 0; i < step.metadata.size(); ++i) {
    fmt::format_to(std::back_inserter(text.tail), R"({}{{"name":{},"value":{}}})",
                   i == 0 ? "" : ",", json_string(step.metadata[i].name),
                   json_string(step.metadata[i].value));
  }
  fmt::format_to(std::back_inserter(text.tail), R"(],"exchangeEventCycles":{}}}}})",
                 step.exchange_event_cycles);
  return text;
}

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

}  // namespace

TraceClock::TraceClock(std::uint64_t clock_hz) : clock_hz_(clock_hz) {
  while ((Wide{1} << fraction_bits_) * kMicrosecondsPerSecond < clock_hz_ &&
         fraction_bits_ < kMaxFractionBits) {
    ++fraction_bits_;
  }
}

std::uint64_t TraceClock::units(std::uint64_t cycles) const {
  const Wide scaled = (Wide{cycles} * kMicrosecondsPerSecond) << fraction_bits_;
  return static_cast<std::uint64_t>((scaled + clock_hz_ / 2) / clock_hz_);
}

void TraceClock::append(std::string& out, std::uint64_t units) const {
  fmt::format_to(std::back_inserter(out), "{}", units >> fraction_bits_);
  const std::uint64_t fraction = units & ((std::uint64_t{1} << fraction_bits_) - 1);
  if (fraction == 0) return;
  // fraction / 2^n = fraction * 5^n / 10^n: n decimal digits, exactly.
  Wide digits = fraction;
  for (unsigned i = 0; i < fraction_bits_; ++i) digits *= 5;
  char text[40];
  for (unsigned i = fraction_bits_; i > 0; --i) {
    text[i - 1] = static_cast<char>('0' + static_cast<unsigned>(digits % 10));
    digits /= 10;
  }
  unsigned length = fraction_bits_;
  while (text[length - 1] == '0') --length;
  out.push_back('.');
  out.append(text, length);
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

TraceCounts write_trace_events(const mox_package::ProfileReport& report,
                               const std::function<void(std::string_view)>& out) {
  if (report.clock_hz == 0) {
    throw std::runtime_error("profile clock is 0 Hz: cycles cannot be converted to time");
  }
  const TraceClock clock(report.clock_hz);
  const std::uint32_t origin = mox_profile::cycle_origin(report);

  std::vector<std::uint32_t> tiles;
  for (const auto& tile : report.tiles) tiles.push_back(tile.physical_tile);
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
  std::unordered_map<const mox_package::ProfileStep*, StepText> steps;
  // One complete event of `tid` over cycles [start, end) of the time line.
  auto complete = [&](std::string& line, std::uint32_t tid, std::uint64_t start,
                      std::uint64_t end) {
    const std::uint64_t ts = clock.units(start);
    fmt::format_to(std::back_inserter(line), "{},\"ts\":", tid);
    clock.append(line, ts);
    line.append(",\"dur\":");
    clock.append(line, clock.units(end) - ts);
    ++counts.events;
  };
  for (const auto& tile : report.tiles) {
    for (const auto& sample : tile.samples) {
      const auto& step = *sample.step;
      auto cached = steps.find(&step);
      if (cached == steps.end()) {
        if (steps.size() >= kCachedSteps) steps.clear();
        cached = steps.emplace(&step, step_text(step)).first;
      }
      const std::uint64_t offset = static_cast<std::uint32_t>(sample.start_cycle - origin);
      const std::uint32_t duration = mox_profile::duration(sample);
      std::string& line = text.next_event();
      line.append(cached->second.head);
      complete(line, tile.physical_tile, offset, offset + duration);
      line.append(cached->second.tail);
      if (step.exchange_activities.empty()) continue;
      for (const auto& span : nested_activity_spans(step.exchange_activities, duration)) {
        std::string& nested = text.next_event();
        nested.append(span.kind == ProfileExchangeActivityKind::Send
                          ? R"({"ph":"X","name":"send","cat":"exchange","pid":1,"tid":)"
                          : R"({"ph":"X","name":"receive","cat":"exchange","pid":1,"tid":)");
        complete(nested, tile.physical_tile, offset + span.start, offset + span.end);
        nested.append("}");
      }
    }
  }
  text.buffer().append("\n]}\n");
  text.flush();
  return counts;
}

}  // namespace mox_stack
