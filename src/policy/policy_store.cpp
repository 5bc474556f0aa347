/*
 * Runs the send-rate report and reset statements. Each call fetches the current pool from the
 * shared PoolRef, fails with the no_database error when none is installed, and passes the caller's
 * deadline to the statement. The result columns are read by position, so the SELECT list and the
 * indexes in ListRateLogs must match.
 */
#include "policy/policy_store.h"

#include "db/params.h"
#include "db/pool_ref.h"
#include "store/timestamps.h"

namespace twql::policy {

namespace {

// "Today" is the database's CURRENT_DATE, not the server's clock. The address is built as user
// name "@" domain name.
constexpr std::string_view kListRateLogs =
    "SELECT r.mailbox_id, m.username || '@' || d.name AS address, r.send_date, r.send_count "
    "FROM send_rate_log r JOIN mailboxes m ON m.id = r.mailbox_id JOIN domains d ON d.id = m.domain_id "
    "WHERE r.send_date = CURRENT_DATE ORDER BY r.send_count DESC";

// $1 is the mailbox id, and only today's row is removed.
constexpr std::string_view kResetSendCount =
    "DELETE FROM send_rate_log WHERE mailbox_id = $1 AND send_date = CURRENT_DATE";

std::unexpected<Error> noDatabase() { return fail(std::string(kNoDatabaseText), std::string(kNoDatabaseCode)); }

}  // namespace

OrderedJson toJson(const RateLog& r) {
    OrderedJson j;
    j["mailbox_id"] = r.MailboxID;
    j["address"] = r.Address;
    j["send_date"] = r.SendDate;
    j["send_count"] = r.SendCount;
    return j;
}

// Reports whether a pool is installed at this moment, so it can change after start-up.
bool Store::connected() const { return pool_->Get() != nullptr; }

Result<std::vector<RateLog>> Store::ListRateLogs(Deadline deadline) const {
    auto pool = pool_->Get();
    if (!pool) return noDatabase();
    auto r = pool->exec(kListRateLogs, {}, deadline);
    if (!r) return std::unexpected(r.error());
    std::vector<RateLog> logs;
    logs.reserve(static_cast<size_t>(r->rows()));
    for (int row = 0; row < r->rows(); ++row) {
        RateLog log;
        log.MailboxID = r->int64(row, 0);
        log.Address = r->text(row, 1);
        // One unreadable date fails the whole listing instead of skipping the row.
        auto date = store::rfc3339FromTimestamp(r->textView(row, 2));
        if (!date) return std::unexpected(date.error());
        log.SendDate = std::move(*date);
        log.SendCount = r->int64(row, 3);
        logs.push_back(std::move(log));
    }
    return logs;
}

Result<void> Store::resetSendCount(Deadline deadline, int64_t mailboxId) const {
    auto pool = pool_->Get();
    if (!pool) return noDatabase();
    db::Params params;
    params.int64(mailboxId);
    auto r = pool->exec(kResetSendCount, params, deadline);
    if (!r) return std::unexpected(r.error());
    // Deleting no row still counts as success.
    return {};
}

}  // namespace twql::policy
