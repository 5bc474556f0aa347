// Read access to the process environment (TWQL_ROOT, PATH and the like). Nothing of ours
// changes it after start-up: settings that change at run time live in core/settings,
// since setenv racing libc's or libpq's getenv on another thread is undefined behaviour.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace twql {

std::string envGet(std::string_view key);
// "KEY=value" strings of the whole environment (for child processes).
std::vector<std::string> envSnapshot();

}  // namespace twql
