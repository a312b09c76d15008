// Loads a ".env" file into the environment before anything else reads it.
#pragma once

#include <filesystem>

namespace mox_stack {

// Looks for ".env" in `start` and then in each parent; reads the first one found.
// Lines are KEY=VALUE (optionally "export KEY=VALUE", values optionally quoted);
// blank lines and "#" comments are skipped. Variables already in the environment
// keep their values. A missing or unreadable file is ignored; a malformed line stops
// loading silently, keeping what was loaded before it.
void load_dotenv(const std::filesystem::path& start);

}  // namespace mox_stack
