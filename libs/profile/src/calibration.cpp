#include <algorithm>
#include <charconv>
#include <mox_profile/calibration.hpp>
#include <mox_profile/cycles.hpp>
#include <unordered_map>

namespace mox_profile {
namespace {

bool is_dimension(const std::string& name) {
  return name != "reason" && name != "value" && name != "invocations";
}

std::uint32_t invocations_of(const mox_package::ProfileStep& step) {
  for (const auto& entry : step.metadata) {
    if (entry.name == "invocations") {
      return std::max<std::uint32_t>(parse_invocations(entry.value).value_or(1), 1);
    }
  }
  return 1;
}

CalibrationKey key_of(const mox_package::ProfileStep& step) {
  CalibrationKey key;
  key.kernel = step.kernel;
  for (const auto& entry : step.metadata) {
    if (is_dimension(entry.name)) key.dimensions[entry.name] = entry.value;  // later wins
  }
  return key;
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
  const std::uint64_t clock_hz = profiles.front().clock_hz;
  for (const auto& profile : profiles) {
    if (profile.clock_hz != clock_hz) throw CalibrationError("profile clock frequencies differ");
  }

  std::map<CalibrationKey, std::vector<std::uint32_t>> values;
  struct StepCost {
    std::vector<std::uint32_t>* values;
    std::uint32_t invocations;
  };
  // Key and invocations depend on the step alone; shared steps are keyed once.
  std::unordered_map<const mox_package::ProfileStep*, StepCost> costs;
  for (const auto& profile : profiles) {
    for (const auto& tile : profile.tiles) {
      for (const auto& sample : tile.samples) {
        const auto& step = *sample.step;
        if (step.kind != mox_package::ProfileStepKind::Compute || step.kernel.empty()) continue;
        auto [cost, fresh] = costs.try_emplace(&step);
        if (fresh) cost->second = StepCost{&values[key_of(step)], invocations_of(step)};
        const std::uint32_t cycles = duration(sample);
        const std::uint32_t invocations = cost->second.invocations;
        cost->second.values->push_back(cycles / invocations + (cycles % invocations != 0));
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
