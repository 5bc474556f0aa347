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

}  // namespace twql
