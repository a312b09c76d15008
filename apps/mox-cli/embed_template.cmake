# Turns the viewer page template into a C++ source holding the text before and after
# its single data placeholder. Run as: cmake -DINPUT=... -DOUTPUT=... -P embed_template.cmake
set(placeholder "__PROFILE_JSON__")
file(READ "${INPUT}" text)
string(FIND "${text}" "${placeholder}" first)
string(FIND "${text}" "${placeholder}" last REVERSE)
if(first EQUAL -1 OR NOT first EQUAL last)
  message(FATAL_ERROR "${INPUT} must hold ${placeholder} exactly once")
endif()
file(READ "${INPUT}" hex HEX)
string(LENGTH "${placeholder}" placeholder_length)
math(EXPR before_hex "${first} * 2")
math(EXPR after_hex "(${first} + ${placeholder_length}) * 2")
string(SUBSTRING "${hex}" 0 ${before_hex} before)
string(SUBSTRING "${hex}" ${after_hex} -1 after)
foreach(part before after)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," ${part} "${${part}}")
  string(REGEX REPLACE "(('[^']*',){16})" "\\1\n" ${part} "${${part}}")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from the viewer page assembled from apps/mox-cli/viewer; do not edit.
#include <string_view>

#include \"profile_page.hpp\"

namespace mox_stack {
namespace {
constexpr char kBefore[] = {${before}};
constexpr char kAfter[] = {${after}};
}  // namespace

std::string_view page_template_before() { return {kBefore, sizeof kBefore}; }
std::string_view page_template_after() { return {kAfter, sizeof kAfter}; }

}  // namespace mox_stack
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
