// Text from clients, the database or the file system shown in an error or a log line:
// quotes, backslashes and control bytes escaped, so a value cannot forge a line of its own.
// Also the double-quoted strings of the webmail file, which reads these escapes back.
#pragma once

#include <string>
#include <string_view>

namespace twql {

// The escaped value in double quotes.
std::string quotedForLog(std::string_view value);
// The escaped value alone.
std::string escapedForLog(std::string_view value);

}  // namespace twql
