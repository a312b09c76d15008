// ProfileReport::read on arbitrary bytes: it either throws PackageError or returns
// a report, which the analyses then take without failing, and which writes and
// reads back equal. The sequential reader and the parallel one (every input counted
// as large, tiles split over two and three threads) give the same report or error,
// and so does the reader without its quick check on the message's words. The viewer's
// document and the trace export take every report read.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <mox_base/file.hpp>
#include <mox_base/json.hpp>
#include <mox_package/package_error.hpp>
#include <mox_package/profile_report.hpp>
#include <mox_profile/calibration.hpp>
#include <mox_profile/exchange_activity.hpp>
#include <mox_profile/query.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "profile_document.hpp"
#include "trace_events.hpp"

namespace {

// The report, or the error's kind and text.
std::pair<mox_package::ProfileReport, std::string> outcome(
    const mox_base::SharedBytes& bytes, const mox_package::ProfileReadOptions& options) {
  try {
    return {mox_package::ProfileReport::read(bytes, options), {}};
  } catch (const mox_package::PackageError& error) {
    return {{}, std::to_string(static_cast<int>(error.kind())) + error.what()};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = mox_base::SharedBytes::copy_of({data, size});
  auto [report, error] = outcome(bytes, {.workers = 1});
  for (const unsigned workers : {2U, 3U}) {
    if (outcome(bytes, {.workers = workers, .parallel_from_samples = 0}) !=
        std::pair(report, error)) {
      std::abort();
    }
  }
  // The quick check on the words agrees with the Cap'n Proto reader's checks.
  if (outcome(bytes, {.workers = 1, .quick_check = false}) != std::pair(report, error)) {
    std::abort();
  }
  if (!error.empty()) return 0;
  mox_profile::Query query;
  query.sample_limit = 3;
  query.group_by = static_cast<mox_profile::GroupBy>(size % 6);
  query.metadata_key = "m";
  {
    std::string json;
    mox_base::JsonWriter out(json);
    mox_profile::write_json(mox_profile::query(report, query), out);
  }
  query.shared_clock = true;
  query.at_offset = size;
  (void)mox_profile::query(report, query);
  (void)mox_profile::exchange_activity_summary(report);
  {
    std::string json;
    mox_base::JsonWriter out(json);
    mox_profile::write_json(mox_profile::calibrate_profiles({report}, "mox21", "fuzz"), out);
  }
  // The viewer's document and the trace export read steps straight from their words.
  (void)mox_stack::profile_document(report);
  if (report.clock_hz() != 0) {
    (void)mox_stack::write_trace_events(report, [](std::string_view) {});
  }

  const int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  const mox_base::File file(fd);
  report.write(fd);
  if (mox_package::ProfileReport::read(mox_base::read_all(file)) != report) std::abort();
  return 0;
}
