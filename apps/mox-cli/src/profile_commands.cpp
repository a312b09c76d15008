// profile-inspect, profile-extract, profile-calibrate, profile-query.
#include "handlers.hpp"

namespace mox_stack {

void profile_inspect(const ProfileInspect&) { unavailable("profile-inspect"); }
void profile_extract(const ProfileExtract&) { unavailable("profile-extract"); }
void profile_calibrate(const ProfileCalibrate&) { unavailable("profile-calibrate"); }
void profile_query(const ProfileQuery&) { unavailable("profile-query"); }

}  // namespace mox_stack
