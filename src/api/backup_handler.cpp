#include "api/backup_handler.h"

#include <time.h>

#include "api/request_deadline.h"
#include "core/config.h"
#include "http/respond.h"
#include "mailconf/restore_followups.h"

namespace twql::api {

namespace {

// Documents up to this size are answered whole, as any other answer.
constexpr size_t kInlineExportBytes = 1 << 20;

}  // namespace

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
    auto started = store_.beginExport(c.req.deadline);
    if (!started)
        return http::RespondError(c, 500, "internal_error", "snapshot: " + started.error().message,
                                  "Check that PostgreSQL is reachable.");
    c.res.setHeader("Content-Disposition",
                    fmt::format("attachment; filename=\"{}\"", backupFileName(std::chrono::system_clock::now())));
    // A document that fits in kInlineExportBytes is answered whole; a longer one is sent as
    // it is read, so memory holds a batch of rows, not the document. A failure after the
    // first piece can only cut the answer short: the reader gets a document that does not
    // parse.
    std::shared_ptr<store::BackupExport> exporting = std::move(*started);
    std::string text;
    for (;;) {
        auto piece = exporting->next(c.req.deadline);
        if (!piece)
            return http::RespondError(c, 500, "internal_error", "snapshot: " + piece.error().message,
                                      "Check that PostgreSQL is reachable.");
        if (!*piece) return c.res.text(200, http::kJsonContentType, std::move(text));
        text += **piece;
        if (text.size() >= kInlineExportBytes) break;
    }
    c.res.status = 200;
    c.res.setHeader("Content-Type", http::kJsonContentType);
    c.res.written = true;
    c.res.stream = [exporting, text = std::move(text), deadline = c.req.deadline](http::StreamSink& sink) {
        if (!sink.write(text)) return;
        auto done = exporting->writeTo([&sink](std::string_view piece) { return sink.write(piece); }, deadline);
        if (!done) stderrLine("backup export: " + done.error().message);
    };
}

void BackupHandler::Import(http::Context& c) const {
    c.req.deadline = Deadline::after(kLargeRequestTimeout);
    auto restored = store_.restoreDocument(c.req.deadline, c.req.body);
    if (!restored && restored.error().code == store::kInvalidBackupCode)
        return http::RespondError(c, 400, "validation_failed", "invalid backup payload: " + restored.error().message,
                                  "Body must be a JSON document produced by GET /api/v1/backup.");
    if (!restored)
        return http::RespondError(c, 500, "internal_error", "restore: " + restored.error().message,
                                  "Check that the backup schema_version matches and PostgreSQL is reachable.");
    // The host follows the restored data; a failure here is logged and never undoes it.
    mailconf::ApplyRestoredData(pool_, c.req.deadline);
    reconcile_("backup restore");
    Json out;
    out["message"] = "backup restored";
    out["domains"] = restored->domains;
    out["mailboxes"] = restored->mailboxes;
    out["aliases"] = restored->aliases;
    c.res.json(200, out);
}

}  // namespace twql::api
