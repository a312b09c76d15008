// ProfileReport::read on arbitrary bytes: it either throws PackageError or returns
// a report, which the analyses then take without failing, and which writes and
// reads back equal.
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mox_package::ProfileReport report;
  try {
    report = mox_package::ProfileReport::read(mox_base::SharedBytes::copy_of({data, size}));
  } catch (const mox_package::PackageError&) {
    return 0;
  }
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
  (void)mox_base::pretty_json(
      mox_profile::to_json(mox_profile::calibrate_profiles({report}, "mox21", "fuzz")));

  const int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  const mox_base::File file(fd);
  report.write(fd);
  if (mox_package::ProfileReport::read(mox_base::read_all(file)) != report) std::abort();
  return 0;
}
