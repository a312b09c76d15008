#include <algorithm>
#include <charconv>
#include <functional>
#include <mox_base/parallel.hpp>
#include <mox_profile/calibration.hpp>
#include <mox_profile/cycles.hpp>
#include <string>
#include <unordered_map>

namespace mox_profile {
namespace {

bool is_dimension(std::string_view name) {
  return name != "reason" && name != "value" && name != "invocations";
}

std::uint32_t invocations_of(const mox_package::StepView& step) {
  for (const auto entry : step.metadata()) {
    if (entry.name() == "invocations") {
      return std::max<std::uint32_t>(parse_invocations(entry.value()).value_or(1), 1);
    }
  }
  return 1;
}

CalibrationKey key_of(const mox_package::StepView& step) {
  CalibrationKey key;
  key.kernel = step.kernel();
  for (const auto entry : step.metadata()) {
    if (is_dimension(entry.name())) {
      key.dimensions[std::string(entry.name())] = entry.value();  // later wins
    }
  }
  return key;
}

void append_field(std::string& out, std::string_view text) {
  const auto size = static_cast<std::uint32_t>(text.size());
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out.append(text);
}

// What a step's key and invocations are made from: its kernel and its metadata
// entries in order, each text prefixed by its length so no two differ only in where
// one text ends.
void raw_key(const mox_package::StepView& step, std::string& out) {
  out.clear();
  append_field(out, step.kernel());
  for (const auto entry : step.metadata()) {
    append_field(out, entry.name());
    append_field(out, entry.value());
  }
}

struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>()(text);
  }
};

using KeyedValues = std::map<CalibrationKey, std::vector<std::uint32_t>>;

// The per-invocation cycles of the compute samples of tiles [begin, end), by key.
KeyedValues run_values(const mox_package::ProfileReport& profile, std::size_t begin,
                       std::size_t end) {
  KeyedValues values;
  struct StepCost {
    std::vector<std::uint32_t>* values;
    std::uint32_t invocations;
  };
  // Key and invocations depend on the kernel and the metadata alone: steps alike in
  // those are keyed once, whatever else differs between them.
  std::unordered_map<std::string, StepCost, TransparentHash, std::equal_to<>> costs;
  std::string raw;
  for (std::size_t t = begin; t < end; ++t) {
    for (const auto sample : profile.tiles()[t].samples) {
      const auto step = sample.step();
      if (step.kind() != mox_package::ProfileStepKind::Compute || step.kernel().empty()) {
        continue;
      }
      raw_key(step, raw);
      auto cost = costs.find(std::string_view(raw));
      if (cost == costs.end()) {
        cost = costs.emplace(raw, StepCost{&values[key_of(step)], invocations_of(step)}).first;
      }
      const std::uint32_t cycles = duration(sample);
      const std::uint32_t invocations = cost->second.invocations;
      cost->second.values->push_back(cycles / invocations + (cycles % invocations != 0));
    }
  }
  return values;
}

}  // namespace

std::optional<std::uint32_t> parse_invocations(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

CalibrationDatabase calibrate_profiles(const std::vector<mox_package::ProfileReport>& profiles,
                                       std::string target, std::string build_id) {
  if (profiles.empty()) throw CalibrationError("at least one profile is required");
  const std::uint64_t clock_hz = profiles.front().clock_hz();
  for (const auto& profile : profiles) {
    if (profile.clock_hz() != clock_hz) throw CalibrationError("profile clock frequencies differ");
  }

  // Each profile's tiles are passed in runs on threads of their own; the runs'
  // values meet in one table, and each key's values are sorted at the end, so the
  // database never depends on how the work was split.
  std::map<CalibrationKey, std::vector<std::uint32_t>> values;
  for (const auto& profile : profiles) {
    std::vector<std::uint64_t> weights;
    weights.reserve(profile.tiles().size());
    for (const auto& tile : profile.tiles()) weights.push_back(tile.samples.size() + 1);
    const unsigned workers =
        profile.sample_count() >= (std::uint64_t{1} << 16) ? mox_base::default_workers() : 1U;
    const auto bounds = mox_base::split_by_weight(weights, workers);
    std::vector<KeyedValues> runs(bounds.empty() ? 0 : bounds.size() - 1);
    mox_base::run_in_parallel(runs.size(), [&](std::size_t r) {
      runs[r] = run_values(profile.view_for_thread(), bounds[r], bounds[r + 1]);
    });
    for (auto& run : runs) {
      for (auto& [key, list] : run) {
        auto& into = values[key];
        into.insert(into.end(), list.begin(), list.end());
      }
    }
  }

  CalibrationDatabase database;
  database.target = std::move(target);
  database.build_id = std::move(build_id);
  database.clock_hz = clock_hz;
  database.measurements.reserve(values.size());
  for (auto& [key, list] : values) {
    std::sort(list.begin(), list.end());
    CalibrationMeasurement measurement;
    measurement.key = key;
    measurement.samples = list.size();
    measurement.minimum_cycles = list.front();
    measurement.median_cycles = percentile(list, 50);
    measurement.p95_cycles = percentile(list, 95);
    measurement.maximum_cycles = list.back();
    database.measurements.push_back(std::move(measurement));
  }
  return database;
}

nlohmann::ordered_json to_json(const CalibrationKey& key) {
  nlohmann::ordered_json json;
  json["kernel"] = key.kernel;
  auto dimensions = nlohmann::ordered_json::object();
  for (const auto& [name, value] : key.dimensions) dimensions[name] = value;
  json["dimensions"] = std::move(dimensions);
  return json;
}

nlohmann::ordered_json to_json(const CalibrationMeasurement& measurement) {
  nlohmann::ordered_json json;
  json["key"] = to_json(measurement.key);
  json["samples"] = measurement.samples;
  json["minimumCycles"] = measurement.minimum_cycles;
  json["medianCycles"] = measurement.median_cycles;
  json["p95Cycles"] = measurement.p95_cycles;
  json["maximumCycles"] = measurement.maximum_cycles;
  return json;
}

nlohmann::ordered_json to_json(const CalibrationDatabase& database) {
  nlohmann::ordered_json json;
  json["schemaVersion"] = database.schema_version;
  json["target"] = database.target;
  json["buildId"] = database.build_id;
  json["clockHz"] = database.clock_hz;
  auto measurements = nlohmann::ordered_json::array();
  for (const auto& measurement : database.measurements) {
    measurements.push_back(to_json(measurement));
  }
  json["measurements"] = std::move(measurements);
  return json;
}

}  // namespace mox_profile
