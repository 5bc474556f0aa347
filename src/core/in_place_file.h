// Reads (the file reader, included here) and edits of small files that other programs own
// and read at any moment (Postfix's master.cf and sender transport map, Dovecot's listen
// file, changed outside the reconcile). Every write replaces the file whole through the file writer, so a reader
// never sees half an edit. Paths are logical ("/etc/postfix/..."); they are mapped through
// hostPath and named in errors as given.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file_reader.h"

namespace twql {

// Replaces the file with `text` (created with `mode` when missing; an existing file keeps
// its mode and owner). Errors are the file writer's ("write PATH: reason", ...).
Result<void> writeInPlace(std::string_view logicalPath, std::string_view text, mode_t mode);

// Appends `text` to a file that must exist already; it is never created here. The file is
// replaced whole with its old content and the new text.
Result<void> appendToExisting(std::string_view logicalPath, std::string_view text);

}  // namespace twql
