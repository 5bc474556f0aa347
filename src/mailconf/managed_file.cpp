#include "mailconf/managed_file.h"

#include "core/file_writer.h"
#include "mailconf/write_journal.h"

namespace twql::mailconf {

Result<void> atomicWrite(std::string_view path, std::string_view data, mode_t mode) {
    // The run's journal keeps the earlier state, so a failed validation can put it back.
    journalBeforeWrite(path);
    return writeFileAtomic(path, data, {.mode = mode, .parentMode = 0755});
}

}  // namespace twql::mailconf
