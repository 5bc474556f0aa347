// Writers of the small state files under /etc/tarnwell-quayline (allowlist, firewall
// configuration, environment file). Paths are logical (mapped through hostPath here);
// error texts name the logical path, as an operator knows it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace twql::security {

// Whole content of a file; the error keeps errno (code "ENOENT" when it does not exist).
Result<std::string> readStateFile(std::string_view logicalPath);

// Truncates and rewrites the file in place; a file that does not exist yet gets createMode.
Result<void> writeStateFileInPlace(std::string_view logicalPath, std::string_view content, mode_t createMode);

// Writes content to a temporary file in the same directory, then renames it over the
// target, so a reader sees the old or the new content and never a mix. tmpName names
// the temporary file; empty means a fresh unique name (concurrent writers cannot share it).
Result<void> replaceStateFile(std::string_view logicalPath, std::string_view content, mode_t mode,
                              std::string_view tmpName = {});

// Permission bits of an existing file, or fallback when it cannot be queried.
mode_t existingModeOr(std::string_view logicalPath, mode_t fallback);

}  // namespace twql::security
