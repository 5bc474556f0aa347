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
#include "store/list_page.h"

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
// The same object as compact text, appended to `out` (long listings).
void appendJsonText(std::string& out, const Alias& a);

class AliasStore {
public:
    explicit AliasStore(std::shared_ptr<PoolRef> pool) : pool_(std::move(pool)) {}

    Result<Alias> Create(Deadline deadline, int64_t domainID, const std::string& source,
                         const std::string& destination) const;
    // Every alias, ordered by source (then id).
    Result<std::vector<Alias>> List(Deadline deadline) const;
    // List's order a page at a time, or whole a batch at a time.
    Result<Page<Alias>> listPage(Deadline deadline, const std::optional<PageKey>& after, int64_t limit) const;
    Result<std::unique_ptr<ListReader<Alias>>> listBatches(Deadline deadline) const;
    // "alias not found" when no row was deleted.
    Result<void> Delete(Deadline deadline, int64_t id) const;

private:
    std::shared_ptr<PoolRef> pool_;
};

}  // namespace twql::store
