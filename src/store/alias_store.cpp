#include "store/alias_store.h"

#include "store/require_pool.h"
#include "store/row_reading.h"

namespace twql::store {

namespace {

Result<Alias> readAlias(const QueryResult& r, int row) {
    Alias a;
    a.ID = r.int64(row, 0);
    a.DomainID = r.int64(row, 1);
    a.Source = r.text(row, 2);
    a.Destination = r.text(row, 3);
    auto created = readTimestamp(r, row, 4);
    if (!created) return std::unexpected(created.error());
    a.CreatedAt = std::move(*created);
    return a;
}

}  // namespace

OrderedJson toJson(const Alias& a) {
    OrderedJson j;
    j["id"] = a.ID;
    j["domain_id"] = a.DomainID;
    j["source"] = a.Source;
    j["destination"] = a.Destination;
    j["created_at"] = a.CreatedAt;
    return j;
}

Result<Alias> AliasStore::Create(Deadline deadline, int64_t domainID, const std::string& source,
                                 const std::string& destination) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    Params params;
    params.int64(domainID).text(source).text(destination);
    auto r = (*pool)->queryRow(
        "INSERT INTO aliases (domain_id, source, destination) VALUES ($1, $2, $3) RETURNING id, created_at", params,
        deadline);
    if (!r) return std::unexpected(r.error());
    Alias a;
    a.ID = r->int64(0, 0);
    a.DomainID = domainID;
    a.Source = source;
    a.Destination = destination;
    auto created = readTimestamp(*r, 0, 1);
    if (!created) return std::unexpected(created.error());
    a.CreatedAt = std::move(*created);
    return a;
}

Result<std::vector<Alias>> AliasStore::List(Deadline deadline) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    auto r = (*pool)->exec("SELECT id, domain_id, source, destination, created_at FROM aliases ORDER BY source", {},
                           deadline);
    if (!r) return std::unexpected(r.error());
    return readRows(*r, readAlias);
}

Result<void> AliasStore::Delete(Deadline deadline, int64_t id) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    Params params;
    params.int64(id);
    auto n = (*pool)->execCount("DELETE FROM aliases WHERE id = $1", params, deadline);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail("alias not found");
    return {};
}

}  // namespace twql::store
