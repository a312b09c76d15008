#include <capnp/any.h>
#include <capnp/message.h>

#include <cstring>
#include <mox_package/step_view.hpp>
#include <mox_package/step_writer.hpp>

#include "step_layout.hpp"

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

// Reads only words of objects the message check has seen in bounds: each object is
// reached through a pointer of one found before it.
StepWords StepView::words() const {
  const capnp::AnyStruct::Reader any(reader_);
  const auto data = any.getDataSection();
  if (data.size() != detail::kStepDataWords * sizeof(std::uint64_t) ||
      any.getPointerSection().size() != detail::kStepPointers) {
    return {};
  }
  return detail::find_step_words(reinterpret_cast<const std::uint64_t*>(data.begin()), {});
}

StepList::StepList(const std::vector<ProfileStep>& steps) {
  auto message = std::make_shared<capnp::MallocMessageBuilder>();
  auto list =
      message->initRoot<capnp::AnyPointer>().initAs<capnp::List<mox_schema::profile::ProfileStep>>(
          static_cast<unsigned>(steps.size()));
  for (unsigned i = 0; i < steps.size(); ++i) write_step(list[i], steps[i]);
  steps_ = list.asReader();
  size_ = steps_.size();
  owner_ = std::move(message);
}

StepList::StepList(std::function<Steps()> find, std::size_t size, bool laid_out,
                   std::optional<bool> indexed_in_order)
    : deferred_(std::make_shared<Deferred>()),
      size_(size),
      laid_out_(laid_out),
      indexed_in_order_(indexed_in_order) {
  deferred_->find = std::move(find);
}

std::vector<ProfileStep> StepList::to_steps() const {
  std::vector<ProfileStep> steps;
  steps.reserve(size());
  for (const auto step : *this) steps.push_back(step.to_step());
  return steps;
}

StepWords StepList::words_of(StepView step) const {
  if (!laid_out_) return step.words();
  return detail::laid_out_step_words(reinterpret_cast<const std::uint64_t*>(
      capnp::AnyStruct::Reader(step.reader()).getDataSection().begin()));
}

// Reads the local indices where they lie, at the start of each element's data (the
// elements of a list of structs lie one after another, all of one size), when
// elements have data; through the reader otherwise.
bool StepList::indexed_in_order() const {
  if (indexed_in_order_) return *indexed_in_order_;
  const std::size_t count = size();
  if (count == 0) return true;
  const capnp::AnyStruct::Reader first(list()[0]);
  if (first.getDataSection().size() < sizeof(std::uint32_t)) {
    for (std::size_t i = 0; i < count; ++i) {
      if ((*this)[i].local_index() != i) return false;
    }
    return true;
  }
  const auto* data = first.getDataSection().begin();
  const std::size_t stride =
      first.getDataSection().size() + first.getPointerSection().size() * sizeof(std::uint64_t);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t index;
    std::memcpy(&index, data + i * stride, sizeof index);
    if (index != i) return false;
  }
  return true;
}

}  // namespace mox_package
