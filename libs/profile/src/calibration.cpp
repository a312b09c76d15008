#include <algorithm>
#include <charconv>
#include <mox_base/index_table.hpp>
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

// What a step's key and invocations are made from, as bytes appended to `out`: two
// steps with equal bytes have equal kernels and metadata. A step lying as the
// writer lays it out gives its kernel's length (never 0: such steps are skipped),
// then the words its kernel text and metadata occupy, as they lie (the entries'
// pointers are relative, so equal contents lie alike); any other step a zero, then
// its texts in order, each prefixed by its length.
void cost_bytes(const mox_package::StepView& step, std::string& out) {
  out.clear();
  if (const auto words = step.words(); words.block != nullptr) {
    const std::string_view kernel = words.kernel();
    const auto* end = reinterpret_cast<const char*>(words.block + words.activities - 1);
    const auto size = static_cast<std::uint32_t>(kernel.size());
    out.append(reinterpret_cast<const char*>(&size), sizeof size);
    out.append(kernel.data(), end);
    return;
  }
  out.append(sizeof(std::uint32_t), '\0');
  append_field(out, step.kernel());
  for (const auto entry : step.metadata()) {
    append_field(out, entry.name());
    append_field(out, entry.value());
  }
}

using KeyedValues = std::map<CalibrationKey, std::vector<std::uint32_t>>;

// The per-invocation cycles of the compute samples of tiles [begin, end), by key.
KeyedValues run_values(const mox_package::ProfileReport& profile, std::size_t begin,
                       std::size_t end) {
  // Key and invocations depend on the kernel and the metadata alone: steps alike in
  // those are keyed once, whatever else differs between them, and their values are
  // gathered beside them. The table keeps its own copies of the bytes, close
  // together, for the comparison of every look-up.
  struct StepCost {
    CalibrationKey key;
    std::uint32_t invocations;
    std::vector<std::uint32_t> values;
  };
  mox_base::ByteStrings keys;
  std::vector<StepCost> costs;
  std::string bytes;
  for (std::size_t t = begin; t < end; ++t) {
    for (const auto sample : profile.tiles()[t].samples) {
      const auto step = sample.step();
      if (step.kind() != mox_package::ProfileStepKind::Compute || step.kernel().empty()) {
        continue;
      }
      cost_bytes(step, bytes);
      bool added = false;
      const std::uint32_t index = keys.intern(bytes, added);
      if (added) costs.push_back(StepCost{key_of(step), invocations_of(step), {}});
      StepCost& cost = costs[index];
      const std::uint32_t cycles = duration(sample);
      cost.values.push_back(cycles / cost.invocations + (cycles % cost.invocations != 0));
    }
  }
  KeyedValues values;
  for (auto& cost : costs) {
    auto& into = values[std::move(cost.key)];
    if (into.empty()) {
      into = std::move(cost.values);
    } else {
      into.insert(into.end(), cost.values.begin(), cost.values.end());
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

void write_json(const CalibrationDatabase& database, mox_base::JsonWriter& out) {
  out.begin_object();
  out.key("schemaVersion").unsigned_number(database.schema_version);
  out.key("target").string(database.target);
  out.key("buildId").string(database.build_id);
  out.key("clockHz").unsigned_number(database.clock_hz);
  out.key("measurements").begin_array();
  for (const auto& measurement : database.measurements) {
    out.begin_object();
    out.key("key").begin_object();
    out.key("kernel").string(measurement.key.kernel);
    out.key("dimensions").begin_object();
    for (const auto& [name, value] : measurement.key.dimensions) out.key(name).string(value);
    out.end_object();
    out.end_object();
    out.key("samples").unsigned_number(measurement.samples);
    out.key("minimumCycles").unsigned_number(measurement.minimum_cycles);
    out.key("medianCycles").unsigned_number(measurement.median_cycles);
    out.key("p95Cycles").unsigned_number(measurement.p95_cycles);
    out.key("maximumCycles").unsigned_number(measurement.maximum_cycles);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

}  // namespace mox_profile
