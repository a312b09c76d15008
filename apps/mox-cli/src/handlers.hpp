// The subcommand handlers, declared beside their argument structs.
#pragma once

#include "arguments.hpp"
