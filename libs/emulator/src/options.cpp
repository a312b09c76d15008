/*
 * Turns a comma-separated option text into an `Options` value, and maps nameable requests to the
 * driver's request numbers and back. `Options::parse` cuts the text at commas and hands each item
 * to `apply`, which checks the name, parses the value with the helper for its form and sets one
 * field. Malformed input is thrown as an invalid-argument `DriverError`, so a caller never
 * receives half-parsed options. As the comma always separates items, no value can contain one.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/registers.hpp>
#include <mox_emulator/options.hpp>
#include <string>

namespace mox_emulator {
namespace {

using mox_driver::DriverError;

struct RequestName {
  std::string_view name;
  NamedRequest request;
};

// Serves both directions: `parse_request` looks entries up by name, `request_name` by number. A
// request missing here can be neither given as an option nor named.
constexpr RequestName kRequestNames[] = {
    {"attach", NamedRequest::Attach},
    {"set-id", NamedRequest::SetId},
    {"mailbox", NamedRequest::Mailbox},
    {"stop-monitoring", NamedRequest::StopMonitoring},
    {"start-monitoring", NamedRequest::StartMonitoring},
    {"accumulate-errors", NamedRequest::AccumulateErrors},
    {"notify-reset", NamedRequest::NotifyReset},
    {"set-secondary-id", NamedRequest::SetSecondaryId},
    {"detach-all", NamedRequest::DetachAll},
};

// Never returns, which is what lets `parse_request` end without a return statement after its
// search fails.
[[noreturn]] void bad_value(std::string_view name, std::string_view value) {
  throw DriverError::invalid(
      fmt::format("emulator option {} has an invalid value \"{}\"", name, value));
}

std::uint64_t parse_number(std::string_view name, std::string_view value, int base) {
  std::uint64_t result = 0;
  const auto* end = value.data() + value.size();
  const auto [ptr, ec] = std::from_chars(value.data(), end, result, base);
  // `from_chars` stops at the first character that is no digit, so the pointer check is what
  // rejects "12x". A number too large for 64 bits comes back through `ec`.
  if (value.empty() || ec != std::errc{} || ptr != end) bad_value(name, value);
  return result;
}

std::uint64_t parse_decimal(std::string_view name, std::string_view value) {
  return parse_number(name, value, 10);
}

std::uint64_t parse_count(std::string_view name, std::string_view value) {
  const auto n = parse_decimal(name, value);
  if (n == 0) bad_value(name, value);  // counts start at 1
  return n;
}

// A decimal number that is part of `value`; a malformed part names the whole value.
std::uint64_t parse_part(std::string_view name, std::string_view value, std::string_view part) {
  std::uint64_t result = 0;
  const auto* end = part.data() + part.size();
  const auto [ptr, ec] = std::from_chars(part.data(), end, result, 10);
  // An empty part comes from text such as "5..", where nothing follows the dots.
  if (part.empty() || ec != std::errc{} || ptr != end) bad_value(name, value);
  return result;
}

// The limit itself is still accepted. The message quotes the whole option value, not just the part
// that was too long.
std::uint64_t parse_duration(std::string_view name, std::string_view value, std::string_view part) {
  const auto n = parse_part(name, value, part);
  if (n > Options::kMaxDurationUs) {
    throw DriverError::invalid(
        fmt::format("emulator option {} has an invalid value \"{}\": at most {} microseconds", name,
                    value, Options::kMaxDurationUs));
  }
  return n;
}

// "N" (fixed), "A..B" with A <= B (uniform) or "A~M" (at least A, exponential of
// mean M).
MicrosecondRange parse_range(std::string_view name, std::string_view value) {
  const auto tilde = value.find('~');
  if (tilde != std::string_view::npos) {
    // Here the second number is a mean and not an upper bound, so no order is required: "100~20"
    // is accepted.
    return {parse_duration(name, value, value.substr(0, tilde)),
            parse_duration(name, value, value.substr(tilde + 1)), true};
  }
  const auto dots = value.find("..");
  if (dots == std::string_view::npos) {
    const auto n = parse_duration(name, value, value);
    // A fixed time is a range whose two ends are equal: "5" becomes 5 to 5.
    return {n, n};
  }
  const MicrosecondRange range{parse_duration(name, value, value.substr(0, dots)),
                               parse_duration(name, value, value.substr(dots + 2))};
  // "10..50" passes and "50..10" is refused, so a uniform range never reaches the device with its
  // ends swapped.
  if (range.low > range.high) bad_value(name, value);
  return range;
}

// Indices separated by '/'.
std::vector<std::uint32_t> parse_indices(std::string_view name, std::string_view value) {
  std::vector<std::uint32_t> indices;
  // Each round takes the text up to the next slash, or all of the rest when none is left. "3/7/12"
  // gives 3, 7 and 12 in that order, and repeated indices are kept. "3/" leaves an empty rest,
  // which `parse_part` rejects on the next round.
  for (std::string_view rest = value;;) {
    const auto slash = rest.find('/');
    const auto n = parse_part(name, value, rest.substr(0, slash));
    // Checked before narrowing, since 4294967296 would otherwise turn into index 0.
    if (n > 0xffffffffu) bad_value(name, value);
    indices.push_back(static_cast<std::uint32_t>(n));
    if (slash == std::string_view::npos) return indices;
    rest.remove_prefix(slash + 1);
  }
}

// The prefix is mandatory, so "10" is refused instead of being read as either ten or sixteen. A
// bare "0x" fails because no digits are left to parse.
std::uint32_t parse_hex_word(std::string_view name, std::string_view value) {
  if (!value.starts_with("0x") && !value.starts_with("0X")) bad_value(name, value);
  const auto n = parse_number(name, value.substr(2), 16);
  if (n > 0xffffffffu) bad_value(name, value);
  return static_cast<std::uint32_t>(n);
}

StuckMark parse_stuck_mark(std::string_view name, std::string_view value) {
  if (value == "sentinel") return {StuckMark::Step::Sentinel, 0};
  if (value == "initial-sync") return {StuckMark::Step::InitialSync, 0};
  // Anything but the two words must be a decimal batch number. Zero is allowed here, unlike in
  // `parse_count`.
  return {StuckMark::Step::Batch, parse_decimal(name, value)};
}

// Accepts a signal name alone or with a moment after '@'. "SIGINT" means count 1 at a poll,
// "SIGTERM@3" count 3 at a poll, "SIGHUP@answer2" count 2 at an answer, and "SIGINT@500us" 500
// microseconds of virtual time.
DrawnSignal parse_signal(std::string_view name, std::string_view value) {
  const auto at = value.find('@');
  const auto signal = value.substr(0, at);
  if (signal != "SIGINT" && signal != "SIGTERM" && signal != "SIGHUP") bad_value(name, value);
  if (at == std::string_view::npos) return {std::string(signal), 1, DrawnSignal::Moment::Poll};
  auto count = value.substr(at + 1);
  auto moment = DrawnSignal::Moment::Poll;
  // Only one of the two markers is removed, so a mix such as "answer5us" keeps its "answer" and
  // fails as a number below.
  if (count.ends_with("us")) {
    moment = DrawnSignal::Moment::VirtualTime;
    count.remove_suffix(2);
  } else if (count.starts_with("answer")) {
    moment = DrawnSignal::Moment::Answer;
    count.remove_prefix(6);
  }
  const auto n = parse_part(name, value, count);
  // A virtual time may be 0 but has an upper limit; the two counts have no such limit but start at
  // 1.
  if (moment == DrawnSignal::Moment::VirtualTime ? n > Options::kMaxDurationUs : n == 0) {
    bad_value(name, value);
  }
  return {std::string(signal), n, moment};
}

NamedRequest parse_request(std::string_view name, std::string_view value) {
  for (const auto& entry : kRequestNames) {
    if (entry.name == value) return entry.request;
  }
  bad_value(name, value);
}

// Handles one item, either "name" or "name=value". Only the first '=' splits it, so a path may
// contain more: "trace=a=b" has the value "a=b".
void apply(Options& options, std::string_view item) {
  const auto equals = item.find('=');
  const auto name = item.substr(0, equals);
  const bool has_value = equals != std::string_view::npos;
  const auto value = has_value ? item.substr(equals + 1) : std::string_view{};
  // "seed" and "seed=" are refused with the same message.
  const auto require_value = [&] {
    if (!has_value || value.empty()) {
      throw DriverError::invalid(fmt::format("emulator option {} needs a value", name));
    }
  };

  if (name.empty()) throw DriverError::invalid("emulator option without a name");
  // A new valued option needs an entry here and a branch below. The chain of branches has no final
  // else, so a listed name without a branch would be accepted and ignored.
  static constexpr std::string_view kValued[] = {"seed",
                                                 "latency-us",
                                                 "busy-us",
                                                 "stuck-mark",
                                                 "mailbox-reply",
                                                 "autoloader-busy",
                                                 "refuse-attach",
                                                 "fail-request",
                                                 "trace",
                                                 "images",
                                                 "stuck-sync",
                                                 "stale-attach",
                                                 "interrupt",
                                                 "tail-rate",
                                                 "tail-us",
                                                 "stuck-mark-rate",
                                                 "stuck-sync-rate",
                                                 "autoloader-busy-rate",
                                                 "refuse-attach-rate",
                                                 "fail-request-rate",
                                                 "mailbox-reply-rate"};
  const bool flag = name == "no-frame-check" || name == "real-signals";
  if (!flag && std::find(std::begin(kValued), std::end(kValued), name) == std::end(kValued)) {
    throw DriverError::invalid(fmt::format("unknown emulator option {}", name));
  }
  if (flag) {
    // Even "real-signals=" is refused, because the '=' alone counts as giving a value.
    if (has_value) {
      throw DriverError::invalid(fmt::format("emulator option {} takes no value", name));
    }
    if (name == "no-frame-check") options.frame_check = false;
    if (name == "real-signals") options.real_signals = true;
    return;
  }
  require_value();
  if (name == "seed") {
    options.seed = parse_decimal(name, value);
  } else if (name == "latency-us") {
    options.latency_us = parse_range(name, value);
  } else if (name == "busy-us") {
    options.busy_us = parse_range(name, value);
  } else if (name == "stale-attach") {
    options.stale_attach = parse_indices(name, value);
  } else if (name == "stuck-mark") {
    options.stuck_mark = parse_stuck_mark(name, value);
  } else if (name == "mailbox-reply") {
    options.mailbox_reply = parse_hex_word(name, value);
  } else if (name == "autoloader-busy") {
    options.autoloader_busy = parse_count(name, value);
  } else if (name == "refuse-attach") {
    options.refuse_attach = parse_count(name, value);
  } else if (name == "fail-request") {
    // Appends, so the option can be given several times to name several requests. The other
    // options overwrite, and their last occurrence wins.
    options.fail_requests.push_back(parse_request(name, value));
  } else if (name == "trace") {
    // The text is copied because `value` is only a view into the caller's string.
    options.trace_path = std::string(value);
  } else if (name == "images") {
    options.images_dir = std::string(value);
  } else if (name == "tail-rate") {
    options.tail_rate = parse_count(name, value);
  } else if (name == "tail-us") {
    options.tail_us = parse_range(name, value);
  } else if (name == "interrupt") {
    options.interrupt = parse_signal(name, value);
  } else if (name == "stuck-sync") {
    options.stuck_sync = parse_count(name, value);
  } else if (name == "stuck-mark-rate") {
    options.stuck_mark_rate = parse_count(name, value);
  } else if (name == "stuck-sync-rate") {
    options.stuck_sync_rate = parse_count(name, value);
  } else if (name == "autoloader-busy-rate") {
    options.autoloader_busy_rate = parse_count(name, value);
  } else if (name == "refuse-attach-rate") {
    options.refuse_attach_rate = parse_count(name, value);
  } else if (name == "fail-request-rate") {
    options.fail_request_rate = parse_count(name, value);
  } else if (name == "mailbox-reply-rate") {
    options.mailbox_reply_rate = parse_count(name, value);
  }
}

}  // namespace

// Empty text skips the loop and gives the default options.
Options Options::parse(std::string_view text) {
  Options options;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = text.substr(0, comma);
    if (item.empty()) throw DriverError::invalid("empty emulator option");
    apply(options, item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    // Without this check, "seed=1," would end the loop quietly and the trailing comma would pass,
    // while an empty item elsewhere is an error.
    if (text.empty()) throw DriverError::invalid("empty emulator option");
  }
  return options;
}

// The switch handles each request in the name table, so the final 0 is reached only by an enum
// value with no case here.
std::uint64_t request_number(NamedRequest request) {
  namespace rq = mox_driver::request;
  switch (request) {
    case NamedRequest::Attach:
      return rq::ATTACH;
    case NamedRequest::SetId:
      return rq::SET_ID;
    case NamedRequest::Mailbox:
      return rq::MAILBOX;
    case NamedRequest::StopMonitoring:
      return rq::STOP_MONITORING;
    case NamedRequest::StartMonitoring:
      return rq::START_MONITORING;
    case NamedRequest::AccumulateErrors:
      return rq::ACCUMULATE_ERRORS;
    case NamedRequest::NotifyReset:
      return rq::NOTIFY_RESET;
    case NamedRequest::SetSecondaryId:
      return rq::SET_SECONDARY_ID;
    case NamedRequest::DetachAll:
      return rq::DETACH_ALL_HOST_BUFFERS;
  }
  return 0;
}

// Goes through `request_number` for each entry, so the numbers are kept in one place. The returned
// view refers to a string literal and stays valid for the whole run. A number outside the table
// gives no name.
std::optional<std::string_view> request_name(std::uint64_t number) {
  for (const auto& entry : kRequestNames) {
    if (request_number(entry.request) == number) return entry.name;
  }
  return std::nullopt;
}

}  // namespace mox_emulator
