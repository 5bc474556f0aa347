/*
 * Maps rows of the aliases table to Alias values and Alias values to JSON. Every query method gets
 * the pool from the PoolRef, through requirePool or the list helpers, and passes any failure back
 * as an error result. The three list forms share kAliasList, so List, listPage and listBatches
 * select the same columns in the same order, with readAlias converting one row.
 */
#include "store/alias_store.h"

#include "core/json_record.h"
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
    // created_at is converted from column 4; a timestamp that cannot be read fails the whole row.
    auto created = readTimestamp(r, row, 4);
    if (!created) return std::unexpected(created.error());
    a.CreatedAt = std::move(*created);
    return a;
}

// Sorting is on source, which is column 2 of this select; the page helpers use this pair to build
// their keys.
constexpr ListQuery kAliasList{"SELECT id, domain_id, source, destination, created_at FROM aliases", "source", 2};

template <class Out>
void writeRecord(Out& out, const Alias& a) {
    // The order of these calls fixes the key order in both the tree and the text output.
    out.put("id", a.ID), out.put("domain_id", a.DomainID), out.put("source", a.Source);
    out.put("destination", a.Destination), out.put("created_at", a.CreatedAt);
}

}  // namespace

OrderedJson toJson(const Alias& a) {
    JsonRecordTree tree;
    writeRecord(tree, a);
    return tree.take();
}

void appendJsonText(std::string& out, const Alias& a) {
    JsonRecordText text(out);
    writeRecord(text, a);
}

Result<Alias> AliasStore::Create(Deadline deadline, int64_t domainID, const std::string& source,
                                 const std::string& destination) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    Params params;
    params.int64(domainID).text(source).text(destination);
    // RETURNING brings back only the generated id and created_at; the other fields are copied from
    // the arguments, which are the values just inserted.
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
    auto r = (*pool)->exec(fmt::format("{} {}", kAliasList.select, listOrder(kAliasList)), {}, deadline);
    if (!r) return std::unexpected(r.error());
    return readRows(*r, readAlias);
}

Result<Page<Alias>> AliasStore::listPage(Deadline deadline, const std::optional<PageKey>& after, int64_t limit) const {
    return readPage<Alias>(*pool_, kAliasList, after, limit, deadline, readAlias);
}

Result<std::unique_ptr<ListReader<Alias>>> AliasStore::listBatches(Deadline deadline) const {
    return readList<Alias>(*pool_, kAliasList, deadline, readAlias);
}

Result<void> AliasStore::Delete(Deadline deadline, int64_t id) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    Params params;
    params.int64(id);
    auto n = (*pool)->execCount("DELETE FROM aliases WHERE id = $1", params, deadline);
    if (!n) return std::unexpected(n.error());
    // A delete that matches no row is an error, so deleting the same id twice fails the second
    // time.
    if (*n == 0) return fail("alias not found");
    return {};
}

}  // namespace twql::store
