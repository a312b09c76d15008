/*
 * Sets a report's data document between the two halves of the page template, either as one string
 * in memory or piece by piece into a file.
 */
#include "profile_page.hpp"

#include <mox_base/file.hpp>

#include "profile_document.hpp"

namespace mox_stack {

std::string render_profile_html(const mox_package::ProfileReport& report) {
  const ProfileDocument document(report);
  const auto before = page_template_before();
  const auto after = page_template_after();
  std::string page;
  // Exactly the three lengths appended below, so no append reallocates and moves the text already
  // copied.
  page.reserve(before.size() + document.size() + after.size());
  page += before;
  document.append_to(page);
  page += after;
  return page;
}

void write_profile_html(const mox_package::ProfileReport& report,
                        const std::filesystem::path& path) {
  const ProfileDocument document(report);
  auto output = mox_base::OutputFile::create(path);
  const auto write = [&output](std::string_view text) {
    output.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  };
  write(page_template_before());
  document.text().for_each(write);
  write(page_template_after());
  // Reached only once all three parts are written; an exception from any write leaves the output
  // uncommitted.
  output.commit();
}

}  // namespace mox_stack
