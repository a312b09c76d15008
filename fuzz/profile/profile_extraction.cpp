// Application::profile_report with a fixed profiled application and arbitrary
// device output: it either throws PackageError Invalid or returns a report whose
// samples carry the planned steps and the counters at their documented offsets.
#include <cstdlib>
#include <cstring>
#include <mox_package/application.hpp>
#include <mox_package/package_error.hpp>
#include <mox_package/profile_report.hpp>

namespace {

using namespace mox_package;

Application make_application() {
  Application app;
  // "logits" occupies [0, 24); the profile binding starts at byte 24.
  app.outputs.push_back(Binding{"logits", "f16", {12}, {{0, 0x90000, 8, 16}, {1, 0x90000, 0, 8}}});
  app.outputs.push_back(Binding{"profile.cycles",
                                "u32",
                                {},
                                {{2, 0x80000, 0, 12}, {0, 0x80000, 12, 16}, {1, 0x80000, 28, 4}}});
  const std::uint32_t tiles[] = {0, 2, 1};
  const std::size_t steps[] = {3, 2, 0};
  for (int t = 0; t < 3; ++t) {
    std::vector<ProfileStep> list;
    for (std::size_t i = 0; i < steps[t]; ++i) {
      ProfileStep step;
      step.local_index = static_cast<std::uint32_t>(i);
      step.phase = static_cast<std::uint32_t>(i);
      step.operation = "op" + std::to_string(i);
      step.kind = i % 2 ? ProfileStepKind::Exchange : ProfileStepKind::Compute;
      step.kernel = "k";
      step.metadata = {{"invocations", "2"}};
      step.exchange_activities = {{ProfileExchangeActivityKind::Send, 0, 5}};
      step.exchange_event_cycles = 9;
      list.push_back(step);
    }
    app.profile_tiles.push_back(TileProfilePlan{tiles[t], list});
  }
  return app;
}

std::uint32_t load(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian host
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Application app = make_application();
  ProfileReport report;
  try {
    report = app.profile_report({data, size}, 1500000000);
  } catch (const PackageError& error) {
    if (error.kind() != PackageError::Kind::Invalid) std::abort();
    if (size >= 24 + 32) std::abort();  // every slice lies within 56 bytes
    return 0;
  }
  if (size < 24 + 32 || report.tiles().size() != 3) std::abort();
  const std::size_t starts[] = {24 + 12, 24 + 0, 24 + 28};  // tile order of the plan
  for (std::size_t t = 0; t < 3; ++t) {
    const auto& plan = app.profile_tiles[t];
    const auto& tile = report.tiles()[t];
    if (tile.physical_tile != plan.physical_tile || tile.samples.size() != plan.steps.size()) {
      std::abort();
    }
    for (std::size_t i = 0; i < tile.samples.size(); ++i) {
      const auto sample = tile.samples[i];
      if (!(sample.step() == plan.steps[i]) ||
          sample.start_cycle() != load(data + starts[t] + 4 * i) ||
          sample.end_cycle() != load(data + starts[t] + 4 * (i + 1))) {
        std::abort();
      }
    }
  }
  return 0;
}
