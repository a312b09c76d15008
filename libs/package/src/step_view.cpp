#include <capnp/any.h>
#include <capnp/message.h>

#include <mox_package/step_view.hpp>
#include <mox_package/step_writer.hpp>

namespace mox_package {

ProfileStep StepView::to_step() const {
  ProfileStep step;
  step.local_index = local_index();
  step.phase = phase();
  step.epoch = epoch();
  step.operation = operation();
  step.kind = kind();
  step.kernel = kernel();
  for (const auto entry : metadata()) {
    step.metadata.push_back({std::string(entry.name()), std::string(entry.value())});
  }
  for (const auto activity : exchange_activities()) {
    step.exchange_activities.push_back(activity.to_activity());
  }
  step.exchange_event_cycles = exchange_event_cycles();
  return step;
}

namespace {

constexpr std::size_t kData = 3;  // a step's data words and pointers, as the writer sizes them
constexpr std::size_t kPointers = 4;
constexpr std::size_t kActivityWords = 2;

// Whether the word at `at` is a near list pointer of element size `element`, to
// `next` when that is given.
[[gnu::always_inline]] inline bool near_list_at(const std::uint64_t* at, const std::uint64_t* next,
                                                std::uint64_t element) {
  const std::uint64_t word = *at;
  const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(word)) >> 2;
  return (word & 3) == 1 && ((word >> 32) & 7) == element && next - (at + 1) == offset;
}

// A text whose pointer lies at `at`, at `next`: moves `next` past it.
[[gnu::always_inline]] inline bool text_at(const std::uint64_t* at, const std::uint64_t*& next) {
  if (!near_list_at(at, next, 2)) return false;
  next += ((*at >> 35) + 7) / 8;
  return true;
}

// A struct list whose pointer lies at `at`, at `next`, of elements of the given
// sizes: moves `next` to its first element and sets `count`.
[[gnu::always_inline]] inline bool struct_list_at(const std::uint64_t* at,
                                                  const std::uint64_t*& next,
                                                  std::uint16_t data_words, std::uint16_t pointers,
                                                  std::uint32_t& count) {
  if (!near_list_at(at, next, 7)) return false;
  const std::uint64_t tag = *next;
  if ((tag & 3) != 0 || (tag >> 32) != (data_words | (std::uint32_t{pointers} << 16))) return false;
  count = static_cast<std::uint32_t>(tag) >> 2;
  if (std::uint64_t{count} * (data_words + pointers) != (*at >> 35)) return false;
  ++next;
  return true;
}

}  // namespace

// Reads only words of objects the message check has seen in bounds: each object is
// reached through a pointer of one found before it.
StepWords StepView::words() const {
  const capnp::AnyStruct::Reader any(reader_);
  const auto data = any.getDataSection();
  if (data.size() != kData * sizeof(std::uint64_t) || any.getPointerSection().size() != kPointers) {
    return {};
  }
  StepWords found;
  found.first = reinterpret_cast<const std::uint64_t*>(data.begin());
  const std::uint64_t* pointers = found.first + kData;
  if ((*pointers & 3) != 1) return {};
  const std::uint64_t* block =
      pointers + 1 + (static_cast<std::int32_t>(static_cast<std::uint32_t>(*pointers)) >> 2);
  const std::uint64_t* next = block;
  std::uint32_t entries = 0;
  if (!text_at(pointers + 0, next) || !text_at(pointers + 1, next) ||
      !struct_list_at(pointers + 2, next, 0, 2, entries)) {
    return {};
  }
  const std::uint64_t* entry = next;
  found.entries = static_cast<std::size_t>(next - block);
  found.entry_count = entries;
  next += 2 * std::size_t{entries};
  for (std::uint32_t i = 0; i < entries; ++i, entry += 2) {
    if (!text_at(entry, next) || !text_at(entry + 1, next)) return {};
  }
  if (!struct_list_at(pointers + 3, next, kActivityWords, 0, found.activity_count)) return {};
  found.block = block;
  found.activities = static_cast<std::size_t>(next - block);
  found.words = found.activities + kActivityWords * std::size_t{found.activity_count};
  return found;
}

StepList::StepList(const std::vector<ProfileStep>& steps) {
  auto message = std::make_shared<capnp::MallocMessageBuilder>();
  auto list =
      message->initRoot<capnp::AnyPointer>().initAs<capnp::List<mox_schema::profile::ProfileStep>>(
          static_cast<unsigned>(steps.size()));
  for (unsigned i = 0; i < steps.size(); ++i) write_step(list[i], steps[i]);
  steps_ = list.asReader();
  owner_ = std::move(message);
}

std::vector<ProfileStep> StepList::to_steps() const {
  std::vector<ProfileStep> steps;
  steps.reserve(size());
  for (const auto step : *this) steps.push_back(step.to_step());
  return steps;
}

}  // namespace mox_package
