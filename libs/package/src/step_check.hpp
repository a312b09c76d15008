// The checks a step must pass before it is read as a view: each field is fetched in
// field order and checked at once (texts UTF-8, enumerants known), so the failure
// reported is that of the first bad field. Fetching a field can fail in the message
// reader (bounds, traversal limit) with a kj::Exception, which the caller converts.
#pragma once

#include <capnp/any.h>
#include <mox_package/profile.capnp.h>

#include <string_view>

namespace mox_package::detail {

// Throws PackageError Utf8 for bytes that are not UTF-8.
void check_text(capnp::Text::Reader text);

void check_step(mox_schema::profile::ProfileStep::Reader step);

// A package plan's step read as a report step: the two schemas lay steps out alike.
template <typename PlanStep>
mox_schema::profile::ProfileStep::Reader as_report_step(PlanStep step) {
  return capnp::AnyStruct::Reader(step).template as<mox_schema::profile::ProfileStep>();
}

}  // namespace mox_package::detail
