// What a restore leaves to the host: the sender transport map and master.cf transports
// follow the restored domains, and every restored mailbox gets its mail directory, as
// domain and mailbox creation do. Failures are logged and returned as a count; they never
// undo the restore, whose data is already committed.
#pragma once

#include <memory>
#include <vector>

#include "store/backup_store.h"

namespace twql::db {
class PoolRef;
}

namespace twql::mailconf {

// Returns the number of steps that failed (each logged on standard error). The mailboxes
// are those of the snapshot whose domain it holds.
int ApplyRestoredData(const std::shared_ptr<db::PoolRef>& pool, const store::BackupSnapshot& snapshot,
                      Deadline deadline);
// The same after a restore straight from a document: the mailboxes are read back from the
// restored tables.
int ApplyRestoredData(const std::shared_ptr<db::PoolRef>& pool, Deadline deadline);

}  // namespace twql::mailconf
