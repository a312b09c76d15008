// The profile report file format, read and written here in mox_package beside the
// application package; the analyses of a report live in libs/profile.
//
// A measured profile: per tile, the planned steps that ran and the device cycle
// counter values at which each began and ended.
//
// Samples share their step description: every CycleSample holds a shared, immutable
// ProfileStep, and equal steps (the same plan step repeated across tiles, or across
// samples of one tile) are one object. A report of millions of samples thus costs
// one small record per sample plus one ProfileStep per distinct step. The report
// owns everything it refers to; nothing points into the file it was read from.
//
// A large report is read on several threads, each decoding a run of tiles; the runs
// are merged in tile order. The result, and on failure the error, are those of a
// sequential read of the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mox_base/file.hpp>
#include <mox_base/shared_bytes.hpp>
#include <mox_package/profile_step.hpp>
#include <vector>

namespace mox_package {

// Schema version the writer stores; the reader accepts 1 to this.
inline constexpr std::uint32_t kProfileSchemaVersion = 4;

struct CycleSample {
  std::shared_ptr<const ProfileStep> step;  // never null in a report
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;

  // Compares the step descriptions, not their identity.
  friend bool operator==(const CycleSample& a, const CycleSample& b) {
    return a.start_cycle == b.start_cycle && a.end_cycle == b.end_cycle &&
           (a.step == b.step || (a.step && b.step && *a.step == *b.step));
  }
};

struct TileProfile {
  std::uint32_t physical_tile = 0;
  std::vector<CycleSample> samples;  // in the order they were recorded
  friend bool operator==(const TileProfile&, const TileProfile&) = default;
};

// How ProfileReport::read spreads its work over threads. The report or error it
// gives never depends on these.
struct ProfileReadOptions {
  // Threads decoding tiles at once: by default one per core, at most two; 1 reads
  // on the calling thread alone.
  unsigned workers = default_profile_read_workers();
  // Reports with fewer samples are read on the calling thread alone, where starting
  // a thread would cost more than it saves.
  std::size_t parallel_from_samples = std::size_t{1} << 16;

  static unsigned default_profile_read_workers();
};

class ProfileReport {
 public:
  std::uint64_t clock_hz = 0;
  std::vector<TileProfile> tiles;

  // Reads a report from an open file, which is closed when the call returns.
  // Regular files are read through a read-only mapping. Accepts schema versions 1
  // to 4. Throws PackageError (Capnp, Utf8, SchemaEnum, Invalid).
  static ProfileReport read(mox_base::File input);
  // The same from bytes already in memory.
  static ProfileReport read(const mox_base::SharedBytes& message,
                            const ProfileReadOptions& options = {});

  // Writes the report as one message (schema version 4) to an open, writable file
  // descriptor. Throws PackageError Capnp, also for write failures.
  void write(int fd) const;

  friend bool operator==(const ProfileReport&, const ProfileReport&) = default;
};

}  // namespace mox_package
