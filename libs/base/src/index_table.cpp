/*
 * Keeps an open-addressed table whose power-of-two slot count lets a mask pick the home slot;
 * index 0 marks an empty slot.
 */
#include <algorithm>
#include <bit>
#include <mox_base/index_table.hpp>

namespace mox_base {

// For 100 entries, bit_ceil(202) gives 256 slots.
IndexTable::IndexTable(std::size_t count)
    : slots_(std::max<std::size_t>(64, std::bit_ceil(2 * (count + 1)))) {}

void IndexTable::grow() {
  Slots old(2 * slots_.size());
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.index == 0) continue;
    std::size_t at = slot.hash & mask;
    while (slots_[at].index != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

}  // namespace mox_base
