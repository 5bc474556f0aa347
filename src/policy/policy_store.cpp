#include "policy/policy_store.h"

#include <tuple>
#include <type_traits>

#include "db/params.h"
#include "db/pool_ref.h"
#include "store/timestamps.h"

namespace twql::policy {

namespace {

// The view's 27 columns, in the order of the record's field list.
constexpr std::string_view kLookupSender =
    "SELECT mailbox_id, mailbox_username, domain_id, domain_name, quota_bytes, enabled_smtp, enabled_imap, "
    "enabled_pop3, max_send_per_day, max_recipients_per_message, message_size_limit, spam_threshold, spam_action, "
    "auto_junk_threshold, vacation_enabled, vacation_message, forward_to, forward_keep_copy, require_tls_client, "
    "clamav_action, greylisting_enabled, require_tls_inbound, dkim_enabled, spf_policy, dmarc_policy, "
    "mailbox_active, domain_active FROM effective_mailbox_config WHERE mailbox_username = $1 AND domain_name = $2";
static_assert(std::tuple_size_v<decltype(store::RecordFields<store::EffectiveMailboxConfig>::list)> == 27);

constexpr std::string_view kIncrSendCount =
    "INSERT INTO send_rate_log (mailbox_id, send_date, send_count) VALUES ($1, CURRENT_DATE, 1) "
    "ON CONFLICT (mailbox_id, send_date) DO UPDATE SET send_count = send_rate_log.send_count + 1 "
    "RETURNING send_count";

constexpr std::string_view kGetSendCount =
    "SELECT send_count FROM send_rate_log WHERE mailbox_id = $1 AND send_date = CURRENT_DATE";

constexpr std::string_view kListRateLogs =
    "SELECT r.mailbox_id, m.username || '@' || d.name AS address, r.send_date, r.send_count "
    "FROM send_rate_log r JOIN mailboxes m ON m.id = r.mailbox_id JOIN domains d ON d.id = m.domain_id "
    "WHERE r.send_date = CURRENT_DATE ORDER BY r.send_count DESC";

constexpr std::string_view kResetSendCount =
    "DELETE FROM send_rate_log WHERE mailbox_id = $1 AND send_date = CURRENT_DATE";

// Names of the per-connection prepared statements.
const std::string kLookupSenderName = "policyd_lookup_sender";
const std::string kIncrSendCountName = "policyd_incr_send_count";
const std::string kGetSendCountName = "policyd_get_send_count";

std::unexpected<Error> noDatabase() { return fail(std::string(kNoDatabaseText), std::string(kNoDatabaseCode)); }

void readSender(const db::QueryResult& r, store::EffectiveMailboxConfig& into) {
    int col = 0;
    store::forEachField<store::EffectiveMailboxConfig>([&](const auto& f) {
        auto& member = into.*(f.member);
        using T = std::remove_cvref_t<decltype(member)>;
        if constexpr (std::is_same_v<T, std::string>)
            member.assign(r.textView(0, col));
        else if constexpr (std::is_same_v<T, bool>)
            member = r.boolean(0, col);
        else if constexpr (std::is_floating_point_v<T>)
            member = static_cast<T>(r.float64(0, col));
        else
            member = static_cast<T>(r.int64(0, col));
        ++col;
    });
}

}  // namespace

OrderedJson toJson(const RateLog& r) {
    OrderedJson j;
    j["mailbox_id"] = r.MailboxID;
    j["address"] = r.Address;
    j["send_date"] = r.SendDate;
    j["send_count"] = r.SendCount;
    return j;
}

bool Store::connected() const { return pool_->Get() != nullptr; }

Result<bool> Store::LookupSender(Deadline deadline, std::string_view login, store::EffectiveMailboxConfig& into) const {
    auto at = login.find('@');
    if (at == std::string_view::npos) return false;
    auto pool = pool_->Get();
    if (!pool) return noDatabase();
    db::Params params;
    params.text(login.substr(0, at)).text(login.substr(at + 1));
    auto r = pool->execPrepared(kLookupSenderName, kLookupSender, params, deadline);
    if (!r) return std::unexpected(r.error());
    if (r->rows() == 0) return false;
    readSender(*r, into);
    return true;
}

Result<int64_t> Store::IncrSendCount(Deadline deadline, int64_t mailboxId) const {
    auto pool = pool_->Get();
    if (!pool) return noDatabase();
    db::Params params;
    params.int64(mailboxId);
    auto r = pool->execPrepared(kIncrSendCountName, kIncrSendCount, params, deadline);
    if (!r) return std::unexpected(r.error());
    if (r->rows() == 0) return fail("send count upsert returned no row");
    return r->int64(0, 0);
}

Result<int64_t> Store::GetSendCount(Deadline deadline, int64_t mailboxId) const {
    auto pool = pool_->Get();
    if (!pool) return noDatabase();
    db::Params params;
    params.int64(mailboxId);
    auto r = pool->execPrepared(kGetSendCountName, kGetSendCount, params, deadline);
    if (!r) return std::unexpected(r.error());
    if (r->rows() == 0) return 0;
    return r->int64(0, 0);
}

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
        auto date = store::rfc3339FromTimestamp(r->textView(row, 2));
        if (!date) return std::unexpected(date.error());
        log.SendDate = std::move(*date);
        log.SendCount = r->int64(row, 3);
        logs.push_back(std::move(log));
    }
    return logs;
}

Result<void> Store::ResetSendCount(Deadline deadline, int64_t mailboxId) const {
    auto pool = pool_->Get();
    if (!pool) return noDatabase();
    db::Params params;
    params.int64(mailboxId);
    auto r = pool->exec(kResetSendCount, params, deadline);
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace twql::policy
