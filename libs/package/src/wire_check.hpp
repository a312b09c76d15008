// A quick check of profile steps on a message's words, for the large lists of steps
// in profile reports and package plans. It walks the words as writers lay them out
// (structs, lists of structs with a tag word, texts, far pointers) and accepts a
// message only if the Cap'n Proto reader would read every step of it without error
// (every pointer within its segment, texts NUL-terminated, within the traversal
// limit, counting at least what the reader counts) and the step checks would pass
// (texts UTF-8, enumerants known). Anything else, or any doubt (a layout a writer
// does not produce), answers false: the caller then checks with the Cap'n Proto
// reader, which reports the first failure as it always has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "capnp_convert.hpp"

namespace mox_package::detail {

// Checks the steps of tiles [begin, end) of a profile report: every sample's step.
bool wire_check_report_tiles(const Segments& segments, std::uint64_t traversal_limit,
                             std::size_t begin, std::size_t end);

// What the check of one profiling plan found.
struct PlanFacts {
  std::optional<std::uint32_t> steps;  // how many steps the plan has
  bool laid_out = false;               // every step lies as the writer lays it out
  // Whether each step's local index is its position, when every index was read.
  std::optional<bool> indexed_in_order;
};

// The weight of each profiling plan of an application package, for sharing out its
// check: one more than the words of its steps. Nothing when the message has no list
// of plans to read within the traversal limit.
std::optional<std::vector<std::uint64_t>> plan_weights(const Segments& segments,
                                                       std::uint64_t traversal_limit,
                                                       MessageSource source);

// Checks every step of profiling plans [begin, end) of an application package, and
// keeps what it found of plan p in `facts[p]`.
bool wire_check_plans(const Segments& segments, std::uint64_t traversal_limit, std::size_t begin,
                      std::size_t end, MessageSource source, PlanFacts* facts);

}  // namespace mox_package::detail
