// The dated line on standard error that every message outside the log files takes.
#pragma once

#include <string_view>

namespace twql {

// Writes "YYYY/MM/DD hh:mm:ss msg" (local time) to standard error in one write, so lines
// of concurrent writers never interleave.
void stderrLine(std::string_view msg);

}  // namespace twql
