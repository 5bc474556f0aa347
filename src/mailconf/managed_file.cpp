/*
 * Routes the reconciler's whole-file writes, directory creation and reads. In a dry run, each goes
 * to the scratch copy of the logical path, and writes are also noted on the dry-run record.
 * Otherwise it acts on the path itself, and each write is journalled before the file is replaced.
 */
#include "mailconf/managed_file.h"

#include "core/file_reader.h"
#include "core/file_writer.h"
#include "mailconf/dry_run.h"
#include "mailconf/write_journal.h"

namespace twql::mailconf {

Result<void> atomicWrite(std::string_view path, std::string_view data, mode_t mode) {
    const WriteOptions options{.mode = mode, .parentMode = 0755};
    // In a dry run nothing is journalled, since the host's file is not touched.
    if (DryRunRecord* dry = currentDryRun()) {
        dry->noteWritten(path);
        return writeFileAtomic(dry->scratchPath(path), data, options);
    }
    // The run's journal keeps the earlier state, so a failed validation can put it back.
    journalBeforeWrite(path);
    return writeFileAtomic(path, data, options);
}

Result<void> makeManagedDirs(std::string_view path, mode_t mode) {
    if (DryRunRecord* dry = currentDryRun()) return makeDirs(dry->scratchPath(path), mode);
    return makeDirs(path, mode);
}

Result<std::string> readManagedFile(std::string_view path) {
    if (DryRunRecord* dry = currentDryRun()) return readWholeFile(dry->scratchPath(path));
    return readWholeFile(path);
}

}  // namespace twql::mailconf
