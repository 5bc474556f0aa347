// The send-rate endpoints' access to the per-day send counters in send_rate_log (listed
// and reset), and the shared PoolRef the policy server builds its own database sessions
// from (batch_judge.h). Takes the pool from the PoolRef on every call, so a database
// connected after start-up is used at once; with no pool installed every call fails with
// kNoDatabaseCode.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/deadline.h"
#include "core/error.h"
#include "core/json_text.h"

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
    const std::shared_ptr<db::PoolRef>& poolRef() const { return pool_; }

    // Today's counters with their addresses, highest count first.
    Result<std::vector<RateLog>> ListRateLogs(Deadline deadline) const;
    // Deletes today's counter of one mailbox (none is not an error); earlier days stay.
    Result<void> resetSendCount(Deadline deadline, int64_t mailboxId) const;

private:
    std::shared_ptr<db::PoolRef> pool_;
};

}  // namespace twql::policy
