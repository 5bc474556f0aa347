// Plain file reads and in-place writes for the small Postfix and Dovecot files that are
// edited without the reconciler's atomic writer. Paths are logical ("/etc/postfix/...");
// they are mapped through hostPath and named in errors as given.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace twql::mailconf {

// The whole file. Errors read "open PATH: reason" or "read PATH: reason".
Result<std::string> readWholeFile(std::string_view logicalPath);

// Truncates (creating with `mode` when missing; an existing file keeps its mode) and
// writes `text`. Errors read "open PATH: reason", "write PATH: reason" or "close PATH: reason".
Result<void> writeInPlace(std::string_view logicalPath, std::string_view text, mode_t mode);

// Appends `text` to a file that must exist already; it is never created here.
Result<void> appendToExisting(std::string_view logicalPath, std::string_view text);

}  // namespace twql::mailconf
