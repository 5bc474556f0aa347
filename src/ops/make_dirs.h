// Creating a directory with its missing parents at a given mode.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "core/error.h"

namespace twql::ops {

// Each directory created here gets exactly `mode` (the umask does not apply); existing
// ones are left as they are. Errors read "mkdir <path>: <cause>".
Result<void> makeDirs(const std::filesystem::path& dir, mode_t mode);

}  // namespace twql::ops
