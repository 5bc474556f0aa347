// The anti-spam whitelist, table `spam_whitelist`: clients and recipients that greylisting
// lets through. The reconciler writes them into Postgrey's files; the endpoint checks
// values before they get here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/deadline.h"
#include "core/error.h"
#include "core/json_text.h"

namespace twql::db {
class PoolRef;
}

namespace twql::store {

struct SpamWhitelistEntry {
    int64_t ID = 0;
    std::string EntryType;  // "ip", "cidr", "domain" or "email"
    std::string Value;
    std::string Note;
    std::string CreatedAt;  // RFC 3339
};

// {"id","entry_type","value","note","created_at"}
OrderedJson toJson(const SpamWhitelistEntry& e);

class SpamWhitelistStore {
public:
    explicit SpamWhitelistStore(std::shared_ptr<db::PoolRef> pool) : pool_(std::move(pool)) {}

    // Every entry, by type, then value.
    Result<std::vector<SpamWhitelistEntry>> List(Deadline deadline) const;
    // Inserts type, value and note; fills ID and CreatedAt.
    Result<void> Create(Deadline deadline, SpamWhitelistEntry& entry) const;
    // Deleting a missing id is no error.
    Result<void> Delete(Deadline deadline, int64_t id) const;

private:
    std::shared_ptr<db::PoolRef> pool_;
};

}  // namespace twql::store
