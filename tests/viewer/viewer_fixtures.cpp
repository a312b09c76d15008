// Writes the profile reports the browser tests render:
//   viewer-fixtures FOLDER  ->  FOLDER/basic.pb, FOLDER/empty.pb, FOLDER/hostile.pb,
//                               FOLDER/long.pb
#include <cstdio>
#include <filesystem>
#include <string>

#include "profile_builder.hpp"

namespace {

using mox_package::ProfileExchangeActivityKind;
using mox_test::ProfileBuilder;

// Two tiles, listed out of order: tile 1 starts 100 cycles before tile 0; both
// meet in one exchange (phase 1) whose send and receive overlap.
mox_package::ProfileReport basic() {
  const auto alpha = mox_test::compute_step("alpha", 0, {{"m", "64"}}, "layer/alpha");
  const auto beta = mox_test::compute_step("beta", 2, {}, "layer/beta");
  auto exchange = mox_test::exchange_step(1, 300,
                                          {{ProfileExchangeActivityKind::Send, 0, 100},
                                           {ProfileExchangeActivityKind::Receive, 50, 200}});
  exchange.metadata = {{"bytes", "4096"}};
  auto barrier = mox_test::step_of_kind(mox_package::ProfileStepKind::Synchronization);
  barrier.operation = "barrier";
  barrier.kernel = "";
  return ProfileBuilder(1500000000)
      .tile(1)
      .sample(alpha, 1000, 1400)
      .sample(exchange, 1400, 2000)
      .sample(beta, 2000, 2600)
      .tile(0)
      .sample(barrier, 1100, 1300)
      .sample(alpha, 1300, 1500)
      .sample(exchange, 1500, 2000)
      .sample(beta, 2000, 2400)
      .build();
}

const char* const kHostile = "</script><img src=x onerror=\"alert(1)\">'\"&amp;<!--";

mox_package::ProfileReport hostile() {
  return ProfileBuilder(0)
      .tile(0)
      .sample(mox_test::compute_step(kHostile, 0, {{"<b>x</b>", "&lt;"}}, kHostile), 0, 100)
      .build();
}

// Names of a million characters without a space: operation, kernel and metadata.
mox_package::ProfileReport long_names() {
  const std::string name(1000000, 'n');
  return ProfileBuilder(0)
      .tile(0)
      .sample(mox_test::compute_step("k" + name, 0, {{"m", "v" + name}}, "o" + name), 0, 100)
      .build();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: viewer-fixtures FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  mox_test::write_profile(folder / "basic.pb", basic());
  mox_test::write_profile(folder / "empty.pb", ProfileBuilder(1500000000).build());
  mox_test::write_profile(folder / "hostile.pb", hostile());
  mox_test::write_profile(folder / "long.pb", long_names());
  return 0;
}
