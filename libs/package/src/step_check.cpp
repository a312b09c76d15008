/*
 * Checks a profile step by throwing at the first bad text or unknown enumerant; a normal return
 * means the step passed.
 */
#include "step_check.hpp"

#include <fmt/format.h>

#include <mox_base/utf8.hpp>
#include <mox_package/package_error.hpp>

#include "capnp_convert.hpp"

namespace mox_package::detail {

void check_text(capnp::Text::Reader text) {
  if (const auto index = mox_base::first_invalid_utf8({text.begin(), text.size()})) {
    PackageError::throw_utf8(fmt::format("invalid utf-8 sequence from index {}", *index));
  }
}

void check_step(mox_schema::profile::ProfileStep::Reader step) {
  check_text(step.getOperation());
  // Called just for its failure on an unknown kind. The result is dropped, as is that of
  // activity_kind below.
  step_kind(static_cast<std::uint16_t>(step.getKind()));
  check_text(step.getKernel());
  for (const auto entry : step.getMetadata()) {
    check_text(entry.getName());
    check_text(entry.getValue());
  }
  for (const auto activity : step.getExchangeActivities()) {
    activity_kind(static_cast<std::uint16_t>(activity.getKind()));
  }
}

}  // namespace mox_package::detail
