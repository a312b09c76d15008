// The calibration database: per-invocation cycle costs of compute kernels, keyed
// by kernel and descriptive metadata, labelled with the target and kernel build id
// they were measured with.
#pragma once

#include <cstdint>
#include <map>
#include <mox_base/json.hpp>
#include <mox_package/profile_report.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mox_profile {

// Ordered by kernel (bytewise), then by dimensions as a sequence of (name, value)
// pairs, a prefix before any longer sequence.
struct CalibrationKey {
  std::string kernel;
  std::map<std::string, std::string> dimensions;
  friend auto operator<=>(const CalibrationKey&, const CalibrationKey&) = default;
};

struct CalibrationMeasurement {
  CalibrationKey key;
  std::uint64_t samples = 0;
  std::uint32_t minimum_cycles = 0;
  std::uint32_t median_cycles = 0;
  std::uint32_t p95_cycles = 0;
  std::uint32_t maximum_cycles = 0;
};

struct CalibrationDatabase {
  std::uint32_t schema_version = 1;
  std::string target;
  std::string build_id;
  std::uint64_t clock_hz = 0;
  std::vector<CalibrationMeasurement> measurements;  // in key order
};

// A calibration that cannot be made; what() is the whole message.
class CalibrationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The "invocations" metadata value: a u32 in decimal with an optional leading "+";
// std::nullopt for anything else.
std::optional<std::uint32_t> parse_invocations(std::string_view text);

// Throws CalibrationError "at least one profile is required" or "profile clock
// frequencies differ".
CalibrationDatabase calibrate_profiles(const std::vector<mox_package::ProfileReport>& profiles,
                                       std::string target, std::string build_id);

// The database as JSON text in the fixed key order, streamed: a database of
// thousands of measurements is never held as a tree.
void write_json(const CalibrationDatabase& database, mox_base::JsonWriter& out);

}  // namespace mox_profile
