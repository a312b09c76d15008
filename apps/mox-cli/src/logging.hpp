// Installs the process-wide diagnostic sink from the environment.
#pragma once

namespace mox_stack {

// Filter from MOX_LOG (unset or unparsable: "info"); JSON lines when MOX_LOG_FORMAT
// is exactly "json", else text; colours only on a terminal without NO_COLOR.
void init_tracing();

}  // namespace mox_stack
