// The program's one event sink: each event as one line on standard output, through
// the same stream as the report lines so that both keep their order. Text lines carry
// the UTC time, the level in five characters, the message and name=value fields
// (optionally with terminal colours); JSON lines hold "timestamp", "level" and
// "fields" (the message first).
#pragma once

#include <memory>
#include <mox_base/log.hpp>

namespace mox_log {

enum class Format { Text, Json };
std::unique_ptr<Sink> make_stdout_sink(Format format, bool colour);

}  // namespace mox_log
