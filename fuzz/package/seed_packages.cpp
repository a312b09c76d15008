// Writes seed packages for the package reader fuzzer into the folder given.
#include <string>

#include "package_builder.hpp"

// Writes one application twice, to "minimal" as built and then to "full" once the same object has
// gained a tile, bindings, host exchange, profile and debug data, so the first write must precede
// the additions.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string folder = argv[1];
  auto app = mox_test::minimal_application();
  mox_test::PackageMessage(app).write(folder + "/minimal");

  app.tiles.push_back(mox_test::tile(
      1, {mox_test::segment(0x4c100, 0x40, "code"), mox_test::segment(0x4c000, 0x10, "data")}));
  // Shape 4 by 2 of two-byte f16 values takes 16 bytes, the length of the one slice.
  app.inputs.push_back(mox_test::binding("in", {{1, 0x4c000, 0, 16}}, "f16", {4, 2}));
  app.outputs.push_back(mox_test::binding("out", {{0, 0x4c000, 0, 8}}));
  app.host_exchange.pages = {{0, 64}, {1, 256}};
  app.host_exchange.attach_order = {1, 0};
  mox_package::HostCall call;
  call.name = "run";
  call.inputs = {{1, 0, 0, 16}, {1, 16, 16, 16}};
  // Ends are running counts into the inputs: 1 then 2 puts each input in its own batch.
  call.input_batch_ends = {1, 2};
  call.outputs = {{1, 64, 0, 8}};
  call.output_batch_ends = {1};
  app.host_exchange.calls.push_back(call);
  mox_package::ProfileStep step;
  step.operation = "op";
  step.kernel = "k";
  step.metadata = {{"invocations", "2"}};
  step.exchange_activities = {{}};
  app.profile_tiles = {{0, {step}}};
  app.debug_symbols = {{"s", 0x4c000}};
  app.debug_regions = {{0xFFFFFFFF, 0x4c000, 4, "r"}};
  app.device_config_writes = {{0x100, 1}};
  app.entry_points = {{"main", 1, 0}};
  mox_test::PackageMessage(app).write(folder + "/full");
  return 0;
}
