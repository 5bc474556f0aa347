// Virtual domains in the table `domains`: create, list, find, delete, the name → outgoing
// address map that feeds the Postfix sender transports, and the least-used server address
// for a domain created with "auto". No validation here: the endpoints check before they call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/deadline.h"
#include "core/error.h"
#include "core/json_text.h"
#include "store/list_page.h"

namespace twql::db {
class PoolRef;
}

namespace twql::store {

using db::PoolRef;

struct Domain {
    int64_t ID = 0;
    std::string Name;
    bool Active = false;
    std::string OutgoingIP;  // empty: no dedicated sending address
    std::string CreatedAt;   // RFC 3339
};

// {"id","name","active","outgoing_ip","created_at"}
OrderedJson toJson(const Domain& d);
// The same object as compact text, appended to `out` (long listings).
void appendJsonText(std::string& out, const Domain& d);

class DomainStore {
public:
    explicit DomainStore(std::shared_ptr<PoolRef> pool) : pool_(std::move(pool)) {}

    // Active is always true on creation.
    Result<Domain> Create(Deadline deadline, const std::string& name, const std::string& outgoingIP) const;
    // Every domain, ordered by name.
    Result<std::vector<Domain>> List(Deadline deadline) const;
    // List's order a page at a time, or whole a batch at a time.
    Result<Page<Domain>> listPage(Deadline deadline, const std::optional<PageKey>& after, int64_t limit) const;
    Result<std::unique_ptr<ListReader<Domain>>> listBatches(Deadline deadline) const;
    // No row: the database layer's no-rows error (db::isNoRows).
    Result<Domain> Get(Deadline deadline, int64_t id) const;
    Result<Domain> GetByName(Deadline deadline, const std::string& name) const;  // exact, case-sensitive
    // "domain not found" when no row was deleted; mailboxes and aliases go by cascade.
    Result<void> Delete(Deadline deadline, int64_t id) const;
    // Suspends (false) or resumes (true) a domain; returns the record as stored. No row:
    // the database layer's no-rows error.
    Result<Domain> SetActive(Deadline deadline, int64_t id, bool active) const;

    // Name → outgoing address (empty included) for every domain whose name passes
    // validate::Hostname and whose address is empty or an IP address: rows restored from a
    // backup never went through the endpoint's checks and must not reach Postfix files.
    Result<std::map<std::string, std::string>> DomainIPMap(Deadline deadline) const;

    // The candidate used by the fewest domains; a tie keeps the earlier candidate. Never
    // fails: an empty list gives "" without a query, a failed count query counts 0 for all.
    std::string PickBalancedIP(Deadline deadline, const std::vector<std::string>& candidates) const;

private:
    std::shared_ptr<PoolRef> pool_;
};

}  // namespace twql::store
