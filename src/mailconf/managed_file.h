// The reconciler's writer of whole managed files (Postfix lookups, Dovecot, OpenDKIM,
// OpenDMARC, Postgrey): every file a reconcile writes goes through atomicWrite, and only
// through it, so one place sees all of a run's writes. In a dry run (mailconf/dry_run.h)
// these act on the scratch copy: the host's files are read and written by real runs only.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace twql::mailconf {

// Header line of every file the reconciler writes whole.
inline constexpr std::string_view kReconcilerHeader = "# Written by Tarnwell Quayline reconciler — do not edit manually.\n";

// Replaces the file at the logical `path` with `data` through a fresh temporary file and
// a rename; the result has `mode` whatever the old file had; missing parent directories
// are created with mode 0755.
Result<void> atomicWrite(std::string_view path, std::string_view data, mode_t mode);

// mkdir -p of a directory the reconcile manages (core makeDirs' errors).
Result<void> makeManagedDirs(std::string_view path, mode_t mode);

// A managed file the run reads to edit (master.cf): readWholeFile's answer and errors.
Result<std::string> readManagedFile(std::string_view path);

}  // namespace twql::mailconf
