// The profile viewer page: the HTML template (profile_viewer.html, embedded at build
// time) with its one data placeholder replaced by the profile's data document.
#pragma once

#include <filesystem>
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

// Writes the page for `report` to `path` as mox_base::write_file_atomic does, its
// document straight from the pieces it was written in. The document is made
// first: when it cannot be (nlohmann::json::exception), nothing is written.
// Throws OsError when the page cannot be written.
void write_profile_html(const mox_package::ProfileReport& report,
                        const std::filesystem::path& path);

}  // namespace mox_stack
