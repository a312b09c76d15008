// Interning of profile steps: equal step descriptions become one shared, immutable
// ProfileStep. Lookups accept either a model step or a StepView, a borrowed view of
// a step's fields inside a message, so a step read from a file is converted (and
// its text checked) only the first time its description is seen.
#pragma once

#include <capnp/blob.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <mox_package/profile_step.hpp>

namespace mox_package::detail {

struct MetadataView {
  capnp::Text::Reader name;
  capnp::Text::Reader value;
};

struct ActivityView {
  std::uint16_t kind = 0;  // wire enumerant, not yet checked
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
};

// A step's fields as they sit in a message; texts are unchecked bytes.
struct StepView {
  std::uint32_t local_index = 0;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  capnp::Text::Reader operation;
  std::uint16_t kind = 0;  // wire enumerant, not yet checked
  capnp::Text::Reader kernel;
  std::span<const MetadataView> metadata;
  std::span<const ActivityView> exchange_activities;
  std::uint32_t exchange_event_cycles = 0;
};

std::uint64_t step_hash(const ProfileStep& step);
std::uint64_t step_hash(const StepView& step);
bool same_step(const StepView& view, const ProfileStep& step);

// Converts a view into a model step, checking text and enumerants in field order
// (PackageError Utf8 / SchemaEnum).
ProfileStep to_step(const StepView& view);

class StepInterner {
 public:
  std::shared_ptr<const ProfileStep> intern(const ProfileStep& step);
  // Converts the view only when no equal step is known yet.
  std::shared_ptr<const ProfileStep> intern(const StepView& view);

 private:
  // Buckets by content hash; a bucket holds more than one step only on collision.
  std::unordered_map<std::uint64_t, std::vector<std::shared_ptr<const ProfileStep>>> steps_;
};

}  // namespace mox_package::detail
