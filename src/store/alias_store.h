// Aliases in the table `aliases`: create, list and delete. Source and destination are
// stored exactly as given; one source may have several destinations.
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

using db::PoolRef;

struct Alias {
    int64_t ID = 0;
    int64_t DomainID = 0;
    std::string Source;  // "local@domain" or "@domain"
    std::string Destination;
    std::string CreatedAt;  // RFC 3339
};

// {"id","domain_id","source","destination","created_at"}
OrderedJson toJson(const Alias& a);

class AliasStore {
public:
    explicit AliasStore(std::shared_ptr<PoolRef> pool) : pool_(std::move(pool)) {}

    Result<Alias> Create(Deadline deadline, int64_t domainID, const std::string& source,
                         const std::string& destination) const;
    // Every alias, ordered by source.
    Result<std::vector<Alias>> List(Deadline deadline) const;
    // "alias not found" when no row was deleted.
    Result<void> Delete(Deadline deadline, int64_t id) const;

private:
    std::shared_ptr<PoolRef> pool_;
};

}  // namespace twql::store
