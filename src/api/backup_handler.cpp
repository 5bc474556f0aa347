#include "api/backup_handler.h"

#include <time.h>

#include "api/request_deadline.h"
#include "http/respond.h"
#include "ops/restore_followups.h"

namespace twql::api {

std::string backupFileName(SystemTime now) {
    time_t t = std::chrono::system_clock::to_time_t(now);
    struct tm utc {};
    ::gmtime_r(&t, &utc);
    char stamp[32];
    ::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    return fmt::format("tarnwell-quayline-backup-{}.json", stamp);
}

void BackupHandler::Export(http::Context& c) const {
    c.req.deadline = Deadline::after(kLargeRequestTimeout);
    auto snapshot = store_.Snapshot(c.req.deadline);
    if (!snapshot)
        return http::RespondError(c, 500, "internal_error", "snapshot: " + snapshot.error().message,
                                  "Check that PostgreSQL is reachable.");
    c.res.setHeader("Content-Disposition",
                    fmt::format("attachment; filename=\"{}\"", backupFileName(std::chrono::system_clock::now())));
    c.res.json(200, store::toJson(*snapshot));
}

void BackupHandler::Import(http::Context& c) const {
    c.req.deadline = Deadline::after(kLargeRequestTimeout);
    auto snapshot = store::bindBackupSnapshot(c.req.body);
    if (!snapshot)
        return http::RespondError(c, 400, "validation_failed", "invalid backup payload: " + snapshot.error().message,
                                  "Body must be a JSON document produced by GET /api/v1/backup.");
    if (auto restored = store_.Restore(c.req.deadline, *snapshot); !restored)
        return http::RespondError(c, 500, "internal_error", "restore: " + restored.error().message,
                                  "Check that the backup schema_version matches and PostgreSQL is reachable.");
    // The host follows the restored data; a failure here is logged and never undoes it.
    ops::ApplyRestoredData(pool_, *snapshot, c.req.deadline);
    reconcile_("backup restore");
    Json out;
    out["message"] = "backup restored";
    out["domains"] = snapshot->domains.size();
    out["mailboxes"] = snapshot->mailboxes.size();
    out["aliases"] = snapshot->aliases.size();
    c.res.json(200, out);
}

}  // namespace twql::api
