// profile-render.
#include "handlers.hpp"

namespace mox_stack {

void profile_render(const ProfileRender&) { unavailable("profile-render"); }

}  // namespace mox_stack
