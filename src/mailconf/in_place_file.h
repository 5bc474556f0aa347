// Reads and edits of the small Postfix and Dovecot files changed outside the reconcile
// (master.cf, the sender transport map, the Dovecot listen file). Every write replaces the
// file whole through core/file_writer, so Postfix never reads half an edit. Paths are
// logical ("/etc/postfix/..."); they are mapped through hostPath and named in errors as given.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file_reader.h"

namespace twql::mailconf {

// The whole file. Errors read "open PATH: reason" or "read PATH: reason".
using ::twql::readWholeFile;

// Replaces the file with `text` (created with `mode` when missing; an existing file keeps
// its mode and owner). Errors are the file writer's ("write PATH: reason", ...).
Result<void> writeInPlace(std::string_view logicalPath, std::string_view text, mode_t mode);

// Appends `text` to a file that must exist already; it is never created here. The file is
// replaced whole with its old content and the new text.
Result<void> appendToExisting(std::string_view logicalPath, std::string_view text);

}  // namespace twql::mailconf
