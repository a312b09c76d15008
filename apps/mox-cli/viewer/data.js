const DATA = __PROFILE_JSON__;

