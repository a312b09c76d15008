// Turns a handler's error and its chain of causes into the text printed on
// standard error.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace mox_stack {

// The messages of an error and its nested causes, outermost first.
std::vector<std::string> error_chain(const std::exception_ptr& error);

// "Error: {message}", then "\n\nCaused by:\n" and the causes: one indented four
// spaces, or several numbered from 0 in a five-wide field; continuation lines of a
// multi-line cause align with its first line. Ends with a newline.
std::string format_error_report(const std::vector<std::string>& chain);

}  // namespace mox_stack
