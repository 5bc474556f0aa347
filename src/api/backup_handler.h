// BackupHandler: GET /api/v1/backup (the document as a download) and POST
// /api/v1/backup/restore (atomic replacement, then the host follow-ups and a background
// reconcile). Errors use the structured ErrorResponse body.
#pragma once

#include <memory>

#include "api/reconcile_starter.h"
#include "core/time_format.h"
#include "http/router.h"
#include "store/backup_store.h"

namespace twql::api {

class BackupHandler {
public:
    BackupHandler(std::shared_ptr<db::PoolRef> pool, ReconcileStarter reconcile)
        : pool_(std::move(pool)), store_(pool_), reconcile_(std::move(reconcile)) {}

    void Export(http::Context& c) const;
    void Import(http::Context& c) const;

private:
    std::shared_ptr<db::PoolRef> pool_;
    store::BackupStore store_;
    ReconcileStarter reconcile_;
};

// "tarnwell-quayline-backup-20260102-090503.json" for that UTC moment.
std::string backupFileName(SystemTime now);

}  // namespace twql::api
