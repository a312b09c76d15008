// Interning of profile steps: equal step descriptions become one shared, immutable
// ProfileStep. Lookups accept either a model step or a StepView, a borrowed view of
// a step's fields inside a message, so a step read from a file is converted (and
// its text checked) only the first time its description is seen.
//
// Steps live in a flat open-addressing table keyed by a content hash that reads
// every text byte once (xxHash). Each known step also remembers the step that last
// followed it in a tile, which predicts the next sample of a tile running the same
// program: a correct prediction costs one comparison and no hashing.
#pragma once

#include <capnp/blob.h>

#include <cstdint>
#include <memory>
#include <mox_package/profile_step.hpp>
#include <span>
#include <string_view>
#include <vector>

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
// Checks the view's texts and enumerants in field order without converting it.
void check_step(const StepView& view);

class StepInterner {
 public:
  // Index of a known step; kNoStep for none.
  using Id = std::uint32_t;
  static constexpr Id kNoStep = 0xFFFFFFFF;

  std::shared_ptr<const ProfileStep> intern(const ProfileStep& step);
  // Converts (and checks) the view only when no equal step is known yet.
  Id intern(const StepView& view);

  // Known steps are numbered 0 to size() − 1 in the order they were first met.
  std::size_t size() const { return entries_.size(); }
  const std::shared_ptr<const ProfileStep>& step(Id id) const { return entries_[id].step; }
  // The step that last followed `id` in a tile, as recorded by follow().
  Id successor(Id id) const { return entries_[id].successor; }
  void follow(Id id, Id next) { entries_[id].successor = next; }

 private:
  struct Entry {
    std::shared_ptr<const ProfileStep> step;
    std::uint64_t hash;
    Id successor;
  };
  struct Slot {
    std::uint64_t hash;
    Id id;  // kNoStep when the slot is free
  };

  // The slot holding a step equal to `step` (by `equal`) or the free slot where it
  // belongs.
  template <typename Equal>
  Slot& slot_for(std::uint64_t hash, Equal&& equal);
  Id insert(Slot& slot, std::uint64_t hash, ProfileStep step);
  void grow();

  std::vector<Entry> entries_;
  std::vector<Slot> slots_ = std::vector<Slot>(64, Slot{0, kNoStep});  // power of two
};

}  // namespace mox_package::detail
