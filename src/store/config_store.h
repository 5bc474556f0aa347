// Reads and writes the settings hierarchy: the three singleton rows, the override columns
// of one domain or mailbox, and one row of each effective-settings view. An update writes
// every column of its record (a NULL optional writes NULL) and reports only database
// errors, not how many rows it changed. Validates nothing: handlers check before calling.
#pragma once

#include <cstdint>
#include <memory>

#include "core/deadline.h"
#include "core/error.h"
#include "store/config_records.h"

namespace twql::db {
class PoolRef;
}

namespace twql::store {

using db::PoolRef;

class ConfigStore {
public:
    explicit ConfigStore(std::shared_ptr<PoolRef> pool) : pool_(std::move(pool)) {}

    Result<GlobalConfig> GetGlobal(Deadline deadline) const;
    // Sets updated_at to the current time; the record's own updated_at is not used.
    Result<void> UpdateGlobal(Deadline deadline, const GlobalConfig& config) const;

    Result<DomainDefaults> GetDomainDefaults(Deadline deadline) const;
    Result<void> UpdateDomainDefaults(Deadline deadline, const DomainDefaults& defaults) const;

    Result<MailboxDefaults> GetMailboxDefaults(Deadline deadline) const;
    Result<void> UpdateMailboxDefaults(Deadline deadline, const MailboxDefaults& defaults) const;

    // Reads of a missing domain or mailbox give the no-rows error (db::isNoRows);
    // updates of one succeed and change nothing.
    Result<DomainOverrides> GetDomainOverrides(Deadline deadline, int64_t domainId) const;
    Result<void> UpdateDomainOverrides(Deadline deadline, int64_t domainId, const DomainOverrides& overrides) const;

    Result<MailboxOverrides> GetMailboxOverrides(Deadline deadline, int64_t mailboxId) const;
    Result<void> UpdateMailboxOverrides(Deadline deadline, int64_t mailboxId,
                                        const MailboxOverrides& overrides) const;

    Result<EffectiveDomainConfig> GetEffectiveDomain(Deadline deadline, int64_t domainId) const;
    Result<EffectiveMailboxConfig> GetEffectiveMailbox(Deadline deadline, int64_t mailboxId) const;

private:
    std::shared_ptr<PoolRef> pool_;
};

}  // namespace twql::store
