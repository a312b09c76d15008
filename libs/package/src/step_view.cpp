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

void append_raw(std::string& out, const void* data, std::size_t size) {
  out.append(static_cast<const char*>(data), size);
}

void append_text(std::string& out, std::string_view text) {
  const auto size = static_cast<std::uint32_t>(text.size());
  append_raw(out, &size, sizeof size);
  out.append(text);
}

}  // namespace

void StepView::append_key(std::string& out) const {
  const std::uint32_t numbers[] = {local_index(), phase(), epoch(), exchange_event_cycles(),
                                   static_cast<std::uint32_t>(kind())};
  append_raw(out, numbers, sizeof numbers);
  append_text(out, operation());
  append_text(out, kernel());
  const auto entries = metadata();
  const auto count = static_cast<std::uint32_t>(entries.size());
  append_raw(out, &count, sizeof count);
  for (const auto entry : entries) {
    append_text(out, entry.name());
    append_text(out, entry.value());
  }
  for (const auto activity : exchange_activities()) {
    const std::uint32_t fields[] = {static_cast<std::uint32_t>(activity.kind()),
                                    activity.start_cycle(), activity.end_cycle()};
    append_raw(out, fields, sizeof fields);
  }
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
