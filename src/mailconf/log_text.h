// Values from the database or the file system shown in a log line: in double quotes, with
// quotes, backslashes and control bytes escaped, so a value cannot forge a line of its own.
#pragma once

#include <string>
#include <string_view>

namespace twql::mailconf {

std::string quotedForLog(std::string_view value);

}  // namespace twql::mailconf
