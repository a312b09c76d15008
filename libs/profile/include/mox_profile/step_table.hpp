// A flat open-addressing map from a step's address to a value the analyses work
// out once per distinct step. Samples share their steps, so a report of millions of
// samples has a few thousand keys; a lookup is a multiplication and, nearly always,
// one probe. Values have stable addresses (they live in a deque).
#pragma once

#include <cstdint>
#include <deque>
#include <mox_package/profile_step.hpp>
#include <utility>
#include <vector>

namespace mox_profile {

template <typename Value>
class StepTable {
 public:
  // The value kept for `step` and whether it was just created (value-initialized).
  std::pair<Value&, bool> find_or_insert(const mox_package::ProfileStep* step) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slot_of(step, mask);; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.key == step) return {values_[slot.index], false};
      if (slot.key != nullptr) continue;
      slot = Slot{step, values_.size()};
      values_.emplace_back();
      Value& value = values_.back();
      if (2 * values_.size() > slots_.size()) grow();  // at most half full
      return {value, true};
    }
  }

 private:
  struct Slot {
    const mox_package::ProfileStep* key = nullptr;
    std::size_t index = 0;
  };

  static std::size_t slot_of(const mox_package::ProfileStep* step, std::size_t mask) {
    const auto bits = reinterpret_cast<std::uintptr_t>(step);
    return static_cast<std::size_t>((bits * 0x9e3779b97f4a7c15ULL) >> 32) & mask;
  }

  void grow() {
    std::vector<Slot> slots(2 * slots_.size());
    const std::size_t mask = slots.size() - 1;
    for (const Slot& slot : slots_) {
      if (slot.key == nullptr) continue;
      std::size_t i = slot_of(slot.key, mask);
      while (slots[i].key != nullptr) i = (i + 1) & mask;
      slots[i] = slot;
    }
    slots_ = std::move(slots);
  }

  std::vector<Slot> slots_ = std::vector<Slot>(64);  // power of two
  std::deque<Value> values_;
};

}  // namespace mox_profile
