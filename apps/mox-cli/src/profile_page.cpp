#include "profile_page.hpp"

#include "profile_document.hpp"

namespace mox_stack {

std::string render_profile_html(const mox_package::ProfileReport& report) {
  const ProfileDocument document(report);
  const auto before = page_template_before();
  const auto after = page_template_after();
  std::string page;
  page.reserve(before.size() + document.size() + after.size());
  page += before;
  document.append_to(page);
  page += after;
  return page;
}

}  // namespace mox_stack
