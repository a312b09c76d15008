// profile-render: the profile viewer page of a profile report.
#include <fmt/format.h>

#include <mox_base/file.hpp>
#include <mox_package/profile_report.hpp>

#include "handlers.hpp"
#include "profile_page.hpp"
#include "report.hpp"

namespace mox_stack {

// The summary line is printed last, so an exception while reading the report or writing the page
// leaves no line naming an output. The tile count comes from the report just read.
void profile_render(const ProfileRender& command) {
  const auto report = mox_package::ProfileReport::read(mox_base::File::open_read(command.profile));
  write_profile_html(report, command.output);
  print_line(fmt::format("profile={} tiles={} output={}", display_path(command.profile),
                         report.tiles().size(), display_path(command.output)));
}

}  // namespace mox_stack
