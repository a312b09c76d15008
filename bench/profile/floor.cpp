// The reading floor for the profile benchmarks: maps a profile report and walks
// every sample with the Cap'n Proto reader, summing durations. With --fields it
// also fetches every field of each sample's step once (texts, metadata entries,
// exchange activities), the least work any reader of the whole report does.
// With --write OUT it then writes the file's bytes to OUT once: the floor of a
// program that produces a report as large as PROFILE.
// Prints counts and sums so the walk cannot be optimized away.
#include <capnp/serialize.h>
#include <mox_package/profile.capnp.h>

#include <cstdio>
#include <cstring>
#include <mox_base/file.hpp>
#include <mox_package/application.hpp>

int main(int argc, char** argv) {
  const bool write = argc == 5 && std::strcmp(argv[1], "--write") == 0;
  if (write) argv += 2, argc -= 2;
  const bool fields = argc == 3 && std::strcmp(argv[1], "--fields") == 0;
  if (argc != 2 && !fields) {
    std::fputs("usage: profile_floor [--write OUT] [--fields] PROFILE\n", stderr);
    return 2;
  }
  const auto bytes = mox_base::read_file(argv[argc - 1]);
  const kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(bytes.data()),
                                              bytes.size() / sizeof(capnp::word));
  capnp::FlatArrayMessageReader message(words, mox_package::capnp_reader_options(words.size()));
  const auto root = message.getRoot<mox_schema::profile::Profile>();
  std::uint64_t samples = 0;
  std::uint64_t cycles = 0;
  std::uint64_t field_sum = 0;
  for (auto tile : root.getTiles()) {
    for (auto sample : tile.getSamples()) {
      ++samples;
      cycles += static_cast<std::uint32_t>(sample.getEndCycle() - sample.getStartCycle());
      if (!fields) continue;
      const auto step = sample.getStep();
      field_sum += step.getLocalIndex() + step.getPhase() + step.getEpoch() +
                   static_cast<std::uint16_t>(step.getKind()) + step.getExchangeEventCycles();
      field_sum += step.getOperation().size() + step.getKernel().size();
      for (auto entry : step.getMetadata()) {
        field_sum += entry.getName().size() + entry.getValue().size();
      }
      for (auto activity : step.getExchangeActivities()) {
        field_sum += static_cast<std::uint16_t>(activity.getKind()) + activity.getStartCycle() +
                     activity.getEndCycle();
      }
    }
  }
  if (write) mox_base::write_file_atomic(argv[0], bytes.span());
  std::printf("samples=%llu cycles=%llu fields=%llu\n", static_cast<unsigned long long>(samples),
              static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(field_sum));
  return 0;
}
