/*
 * Maps the spam_whitelist table to SpamWhitelistEntry values through a database pool. Each method
 * first obtains the pool with requirePool and returns its error unchanged. List reads every row
 * with readTimestamp converting column 4, Create inserts and reads back the generated id and
 * created_at, and Delete removes by id.
 */
#include "store/spam_whitelist_store.h"

#include "store/require_pool.h"
#include "store/row_reading.h"

namespace twql::store {

OrderedJson toJson(const SpamWhitelistEntry& e) {
    OrderedJson j;
    j["id"] = e.ID;
    j["entry_type"] = e.EntryType;
    j["value"] = e.Value;
    j["note"] = e.Note;
    j["created_at"] = e.CreatedAt;
    return j;
}

Result<std::vector<SpamWhitelistEntry>> SpamWhitelistStore::List(Deadline deadline) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    auto r = (*pool)->exec(
        "SELECT id, entry_type, value, note, created_at FROM spam_whitelist ORDER BY entry_type, value", {}, deadline);
    if (!r) return std::unexpected(r.error());
    // Column indexes follow the SELECT list order; a row whose created_at (column 4) cannot be
    // read makes the lambda return that error instead of an entry.
    return readRows(*r, [](const QueryResult& q, int row) -> Result<SpamWhitelistEntry> {
        auto created = readTimestamp(q, row, 4);
        if (!created) return std::unexpected(created.error());
        return SpamWhitelistEntry{q.int64(row, 0), q.text(row, 1), q.text(row, 2), q.text(row, 3), std::move(*created)};
    });
}

Result<void> SpamWhitelistStore::Create(Deadline deadline, SpamWhitelistEntry& entry) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    Params p;
    p.text(entry.EntryType).text(entry.Value).text(entry.Note);
    auto r = (*pool)->queryRow(
        "INSERT INTO spam_whitelist (entry_type, value, note) VALUES ($1, $2, $3) RETURNING id, created_at", p,
        deadline);
    if (!r) return std::unexpected(r.error());
    // RETURNING yields one row: column 0 is the id and column 1 is created_at.
    auto created = readTimestamp(*r, 0, 1);
    if (!created) return std::unexpected(created.error());
    // ID and CreatedAt are assigned only after both reads succeed, so on any error the caller's
    // entry keeps its earlier values.
    entry.ID = r->int64(0, 0);
    entry.CreatedAt = std::move(*created);
    return {};
}

Result<void> SpamWhitelistStore::Delete(Deadline deadline, int64_t id) const {
    auto pool = requirePool(*pool_);
    if (!pool) return std::unexpected(pool.error());
    Params p;
    p.int64(id);
    auto n = (*pool)->execCount("DELETE FROM spam_whitelist WHERE id = $1", p, deadline);
    // The affected-row count is never inspected, so an id with no row still returns success.
    if (!n) return std::unexpected(n.error());
    return {};
}

}  // namespace twql::store
