/*
 * Keeps one shared copy of each distinct profile step and finds it again by content. A step, owned
 * or viewed in a message, is hashed over its fields and looked up in an open-addressed table,
 * whose slots hold a hash and an index into the entries that own the steps. Both forms use the
 * same table, so hashing, comparison and conversion must cover the same fields.
 */
#include "step_interner.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstring>

#include "capnp_convert.hpp"

namespace mox_package::detail {
namespace {

std::string_view view_of(const std::string& text) { return text; }
std::string_view view_of(capnp::Text::Reader text) { return {text.begin(), text.size()}; }

// Scalars first, in one block, then every text and activity chained through the
// seed; equal fields give equal hashes whichever representation they come from.
template <typename Step>
std::uint64_t hash_fields(const Step& step) {
  // All seven values are 32 bits wide, so the 28 bytes hashed contain no padding. The two list
  // sizes help tell apart steps whose texts would otherwise run together in the same sequence.
  const std::uint32_t scalars[] = {step.local_index,
                                   step.phase,
                                   step.epoch,
                                   static_cast<std::uint32_t>(step.kind),
                                   step.exchange_event_cycles,
                                   static_cast<std::uint32_t>(step.metadata.size()),
                                   static_cast<std::uint32_t>(step.exchange_activities.size())};
  std::uint64_t hash = XXH3_64bits(scalars, sizeof scalars);
  const auto add = [&hash](std::string_view text) {
    // The hash so far seeds the next one, which makes the order of the fields count.
    hash = XXH3_64bits_withSeed(text.data(), text.size(), hash);
  };
  add(view_of(step.operation));
  add(view_of(step.kernel));
  for (const auto& entry : step.metadata) {
    add(view_of(entry.name));
    add(view_of(entry.value));
  }
  for (const auto& activity : step.exchange_activities) {
    const std::uint32_t fields[] = {static_cast<std::uint32_t>(activity.kind), activity.start_cycle,
                                    activity.end_cycle};
    hash = XXH3_64bits_withSeed(fields, sizeof fields, hash);
  }
  return hash;
}

bool same_text(capnp::Text::Reader a, const std::string& b) {
  // Comparing sizes first keeps memcmp within both texts.
  return a.size() == b.size() && std::memcmp(a.begin(), b.data(), b.size()) == 0;
}

}  // namespace

std::uint64_t step_hash(const ProfileStep& step) { return hash_fields(step); }
std::uint64_t step_hash(const StepView& step) { return hash_fields(step); }

bool same_step(const StepView& view, const ProfileStep& step) {
  // Kinds are compared as raw numbers, so an unknown kind in the view does not throw here; to_step
  // rejects it later. The list sizes must match before the loops below index both sides.
  if (view.local_index != step.local_index || view.phase != step.phase ||
      view.epoch != step.epoch || view.kind != static_cast<std::uint16_t>(step.kind) ||
      view.exchange_event_cycles != step.exchange_event_cycles ||
      view.metadata.size() != step.metadata.size() ||
      view.exchange_activities.size() != step.exchange_activities.size() ||
      !same_text(view.operation, step.operation) || !same_text(view.kernel, step.kernel)) {
    return false;
  }
  for (std::size_t i = 0; i < view.metadata.size(); ++i) {
    if (!same_text(view.metadata[i].name, step.metadata[i].name) ||
        !same_text(view.metadata[i].value, step.metadata[i].value)) {
      return false;
    }
  }
  for (std::size_t i = 0; i < view.exchange_activities.size(); ++i) {
    const auto& a = view.exchange_activities[i];
    const auto& b = step.exchange_activities[i];
    if (a.kind != static_cast<std::uint16_t>(b.kind) || a.start_cycle != b.start_cycle ||
        a.end_cycle != b.end_cycle) {
      return false;
    }
  }
  return true;
}

ProfileStep to_step(const StepView& view) {
  ProfileStep step;
  step.local_index = view.local_index;
  step.phase = view.phase;
  step.epoch = view.epoch;
  step.operation = text(view.operation);
  step.kind = step_kind(view.kind);
  step.kernel = text(view.kernel);
  step.metadata.reserve(view.metadata.size());
  for (const auto& entry : view.metadata) {
    ProfileMetadata item;
    item.name = text(entry.name);
    item.value = text(entry.value);
    step.metadata.push_back(std::move(item));
  }
  step.exchange_activities.reserve(view.exchange_activities.size());
  for (const auto& activity : view.exchange_activities) {
    step.exchange_activities.push_back(ProfileExchangeActivity{
        activity_kind(activity.kind), activity.start_cycle, activity.end_cycle});
  }
  step.exchange_event_cycles = view.exchange_event_cycles;
  return step;
}

// Converts and discards the result, so a view passes exactly when to_step would succeed on it.
void check_step(const StepView& view) { (void)to_step(view); }

template <typename Equal>
StepInterner::Slot& StepInterner::slot_for(std::uint64_t hash, Equal&& equal) {
  // The mask works because the slot count is a power of two, which doubling preserves. With 8
  // slots the mask is 7: hash 31 starts at slot 7 and wraps to slot 0.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    // An empty slot ends the probe and is returned as the place to insert, so the caller must test
    // its id.
    if (slot.id == kNoStep) return slot;
    if (slot.hash == hash && equal(*entries_[slot.id].step)) return slot;
  }
}

StepInterner::Id StepInterner::insert(Slot& slot, std::uint64_t hash, ProfileStep step) {
  const auto id = static_cast<Id>(entries_.size());
  entries_.push_back(Entry{std::make_shared<const ProfileStep>(std::move(step)), hash, kNoStep});
  // The slot is written before any growth, because grow replaces the table and leaves this
  // reference dangling. With 8 slots the fourth entry still fits (8 is not above 8), while the
  // fifth makes 10 and doubles the table to 16.
  slot = Slot{hash, id};
  // At most half full, so probe runs stay short and a free slot always exists.
  if (2 * entries_.size() > slots_.size()) grow();
  return id;
}

void StepInterner::grow() {
  std::vector<Slot> slots(2 * slots_.size(), Slot{0, kNoStep});
  const std::size_t mask = slots.size() - 1;
  // Entries are already distinct and carry their hashes, so they are placed again without
  // comparing or rehashing steps.
  for (Id id = 0; id < entries_.size(); ++id) {
    std::size_t i = entries_[id].hash & mask;
    while (slots[i].id != kNoStep) i = (i + 1) & mask;
    slots[i] = Slot{entries_[id].hash, id};
  }
  slots_ = std::move(slots);
}

std::shared_ptr<const ProfileStep> StepInterner::intern(const ProfileStep& step) {
  const std::uint64_t hash = step_hash(step);
  Slot& slot = slot_for(hash, [&](const ProfileStep& known) { return known == step; });
  // The id is copied out because `slot` may dangle after insert. The entry is then found by index,
  // which growth does not change.
  const Id id = slot.id != kNoStep ? slot.id : insert(slot, hash, step);
  return entries_[id].step;
}

StepInterner::Id StepInterner::intern(const StepView& view) {
  const std::uint64_t hash = step_hash(view);
  Slot& slot = slot_for(hash, [&](const ProfileStep& known) { return same_step(view, known); });
  if (slot.id != kNoStep) return slot.id;
  // The conversion finishes before insert begins, so a view that fails to convert leaves the table
  // and entries untouched.
  return insert(slot, hash, to_step(view));
}

}  // namespace mox_package::detail
