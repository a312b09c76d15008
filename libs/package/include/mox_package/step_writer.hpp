// Writes a ProfileStep into a Cap'n Proto step builder. The application plan's step
// and the profile report's step share one layout and field names, so one template
// serves both schemas. Fields are set in a fixed order (local index, phase, epoch,
// operation, kind, kernel, exchange event cycles, metadata, exchange activities),
// which fixes the byte layout of the messages the profile writer produces.
#pragma once

#include <capnp/blob.h>

#include <mox_package/profile_step.hpp>
#include <string>

namespace mox_package {

inline capnp::Text::Reader capnp_text(const std::string& value) {
  return {value.data(), value.size()};
}

template <typename StepBuilder>
void write_step(StepBuilder step, const ProfileStep& model) {
  step.setLocalIndex(model.local_index);
  step.setPhase(model.phase);
  step.setEpoch(model.epoch);
  step.setOperation(capnp_text(model.operation));
  step.setKind(static_cast<decltype(step.getKind())>(model.kind));
  step.setKernel(capnp_text(model.kernel));
  step.setExchangeEventCycles(model.exchange_event_cycles);
  auto metadata = step.initMetadata(static_cast<unsigned>(model.metadata.size()));
  for (unsigned i = 0; i < model.metadata.size(); ++i) {
    metadata[i].setName(capnp_text(model.metadata[i].name));
    metadata[i].setValue(capnp_text(model.metadata[i].value));
  }
  auto activities =
      step.initExchangeActivities(static_cast<unsigned>(model.exchange_activities.size()));
  for (unsigned i = 0; i < model.exchange_activities.size(); ++i) {
    const auto& activity = model.exchange_activities[i];
    auto builder = activities[i];
    builder.setKind(static_cast<decltype(builder.getKind())>(activity.kind));
    builder.setStartCycle(activity.start_cycle);
    builder.setEndCycle(activity.end_cycle);
  }
}

}  // namespace mox_package
