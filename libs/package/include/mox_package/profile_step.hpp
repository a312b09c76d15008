// A planned profiling step. The same type describes a step of an application's
// profiling plan and the step a measured cycle sample refers to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mox_package {

enum class ProfileStepKind : std::uint8_t {
  Exchange = 0,
  Compute = 1,
  Synchronization = 2,
  Idle = 3
};

enum class ProfileExchangeActivityKind : std::uint8_t { Send = 0, Receive = 1 };

struct ProfileMetadata {
  std::string name;
  std::string value;
  friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

struct ProfileExchangeActivity {
  ProfileExchangeActivityKind kind = ProfileExchangeActivityKind::Send;
  std::uint32_t start_cycle = 0;  // cycles from the start of the step
  std::uint32_t end_cycle = 0;
  friend bool operator==(const ProfileExchangeActivity&, const ProfileExchangeActivity&) = default;
};

struct ProfileStep {
  std::uint32_t local_index = 0;  // position in its tile's plan
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string operation;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  std::string kernel;
  std::vector<ProfileMetadata> metadata;
  std::vector<ProfileExchangeActivity> exchange_activities;
  std::uint32_t exchange_event_cycles = 0;  // 0 when none is recorded
  friend bool operator==(const ProfileStep&, const ProfileStep&) = default;
};

}  // namespace mox_package
