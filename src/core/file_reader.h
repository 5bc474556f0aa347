// Reading a whole small file (state, environment and configuration files) by its logical
// path, the counterpart of core/file_writer. Errors name the logical path.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace twql {

// The whole file. Errors read "open PATH: reason" (code "ENOENT" when it does not exist)
// or "read PATH: reason".
Result<std::string> readWholeFile(std::string_view logicalPath);
// The same for a file that must be a regular file of its own: a symbolic link, a FIFO or
// a directory in its place is refused ("open PATH: not a regular file", or the open's error).
Result<std::string> readRegularFile(std::string_view logicalPath);

}  // namespace twql
