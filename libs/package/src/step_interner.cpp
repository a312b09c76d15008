#include "step_interner.hpp"

#include "capnp_convert.hpp"

namespace mox_package::detail {
namespace {

std::string_view view_of(const std::string& text) { return text; }
std::string_view view_of(capnp::Text::Reader text) { return {text.begin(), text.size()}; }

// FNV-1a style mixing of whole words and strings; equal fields give equal hashes
// whichever representation they come from.
class Hasher {
 public:
  void add(std::uint64_t value) {
    state_ = (state_ ^ value) * 0x100000001b3ULL;
    state_ ^= state_ >> 29;
  }
  void add(std::string_view text) {
    add(text.size());
    add(std::hash<std::string_view>{}(text));
  }
  std::uint64_t value() const { return state_; }

 private:
  std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

template <typename Step>
std::uint64_t hash_fields(const Step& step) {
  Hasher h;
  h.add(step.local_index);
  h.add(step.phase);
  h.add(step.epoch);
  h.add(view_of(step.operation));
  h.add(static_cast<std::uint64_t>(step.kind));
  h.add(view_of(step.kernel));
  h.add(step.metadata.size());
  for (const auto& entry : step.metadata) {
    h.add(view_of(entry.name));
    h.add(view_of(entry.value));
  }
  h.add(step.exchange_activities.size());
  for (const auto& activity : step.exchange_activities) {
    h.add(static_cast<std::uint64_t>(activity.kind));
    h.add((static_cast<std::uint64_t>(activity.start_cycle) << 32) | activity.end_cycle);
  }
  h.add(step.exchange_event_cycles);
  return h.value();
}

}  // namespace

std::uint64_t step_hash(const ProfileStep& step) { return hash_fields(step); }
std::uint64_t step_hash(const StepView& step) { return hash_fields(step); }

bool same_step(const StepView& view, const ProfileStep& step) {
  if (view.local_index != step.local_index || view.phase != step.phase ||
      view.epoch != step.epoch || view.kind != static_cast<std::uint16_t>(step.kind) ||
      view.exchange_event_cycles != step.exchange_event_cycles ||
      view.metadata.size() != step.metadata.size() ||
      view.exchange_activities.size() != step.exchange_activities.size() ||
      view_of(view.operation) != step.operation || view_of(view.kernel) != step.kernel) {
    return false;
  }
  for (std::size_t i = 0; i < view.metadata.size(); ++i) {
    if (view_of(view.metadata[i].name) != step.metadata[i].name ||
        view_of(view.metadata[i].value) != step.metadata[i].value) {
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

std::shared_ptr<const ProfileStep> StepInterner::intern(const ProfileStep& step) {
  auto& bucket = steps_[step_hash(step)];
  for (const auto& known : bucket) {
    if (*known == step) return known;
  }
  bucket.push_back(std::make_shared<const ProfileStep>(step));
  return bucket.back();
}

std::shared_ptr<const ProfileStep> StepInterner::intern(const StepView& view) {
  auto& bucket = steps_[step_hash(view)];
  for (const auto& known : bucket) {
    if (same_step(view, *known)) return known;
  }
  bucket.push_back(std::make_shared<const ProfileStep>(to_step(view)));
  return bucket.back();
}

}  // namespace mox_package::detail
