// The profile viewer page: the HTML template (profile_viewer.html, embedded at build
// time) with its one data placeholder replaced by the profile's data document.
#pragma once

#include <mox_package/profile_report.hpp>
#include <string>
#include <string_view>

namespace mox_stack {

// The template text before and after its "__PROFILE_JSON__" placeholder.
std::string_view page_template_before();
std::string_view page_template_after();

// The complete page for `report`, built in one buffer of its final size. Throws
// nlohmann::json::exception when a string cannot be serialized.
std::string render_profile_html(const mox_package::ProfileReport& report);

}  // namespace mox_stack
