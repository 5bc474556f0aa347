// The policy server's database access: the sender's effective settings from the view
// effective_mailbox_config and the per-day send counters in send_rate_log, also listed and
// reset by the send-rate endpoints. Takes the pool from the shared PoolRef on every call,
// so a database connected after start-up is used at once; with no pool installed every
// call fails with kNoDatabaseCode. Statements are prepared once per database connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/deadline.h"
#include "core/error.h"
#include "core/json_text.h"
#include "store/config_records.h"

namespace twql::db {
class PoolRef;
}

namespace twql::policy {

inline constexpr std::string_view kNoDatabaseCode = "no_database";
inline constexpr std::string_view kNoDatabaseText = "database not available";

// One row of the send-rate report.
struct RateLog {
    int64_t MailboxID = 0;
    std::string Address;   // user name "@" domain name
    std::string SendDate;  // midnight of the counter's day, RFC 3339
    int64_t SendCount = 0;
};

// {"mailbox_id","address","send_date","send_count"}
OrderedJson toJson(const RateLog& r);

class Store {
public:
    explicit Store(std::shared_ptr<db::PoolRef> pool) : pool_(std::move(pool)) {}

    bool connected() const;

    // The login name is split at its first "@"; user and domain are compared exactly
    // (case-sensitive). false: no "@" or no such mailbox. Fills `into` in place, reusing
    // its buffers: the caller keeps one record per connection.
    Result<bool> LookupSender(Deadline deadline, std::string_view login, store::EffectiveMailboxConfig& into) const;

    // Adds one to today's counter (the database server's CURRENT_DATE) in one upsert and
    // returns the new value, so concurrent callers each get a distinct count.
    Result<int64_t> IncrSendCount(Deadline deadline, int64_t mailboxId) const;
    // Today's counter, 0 when there is no row.
    Result<int64_t> GetSendCount(Deadline deadline, int64_t mailboxId) const;

    // Today's counters with their addresses, highest count first.
    Result<std::vector<RateLog>> ListRateLogs(Deadline deadline) const;
    // Deletes today's counter of one mailbox (none is not an error); earlier days stay.
    Result<void> ResetSendCount(Deadline deadline, int64_t mailboxId) const;

private:
    std::shared_ptr<db::PoolRef> pool_;
};

}  // namespace twql::policy
