/*
 * Builds the SQL for keyset pages and for cursor reads of a listing, both from one ListQuery.
 * readPageRows and BatchedRows::open both order through listOrder, so a key taken by pageKeyOf and
 * a cursor walk follow the same sequence. BatchedRows holds one pooled connection with an open
 * transaction for its whole life, since the cursor lives only inside that transaction.
 */
#include "store/list_page.h"

#include <fmt/format.h>

#include "db/transaction.h"
#include "store/require_pool.h"

namespace twql::store {

std::string listOrder(const ListQuery& q) {
    std::string_view direction = q.descending ? " DESC" : "";
    // For example, sortColumn "name" with descending set gives "ORDER BY name DESC, id DESC". The
    // direction covers both columns, which the row comparison in readPageRows relies on.
    return fmt::format("ORDER BY {0}{1}, id{1}", q.sortColumn, direction);
}

Result<db::QueryResult> readPageRows(const db::PoolRef& ref, const ListQuery& q, const std::optional<PageKey>& after,
                                     int64_t limit, Deadline deadline) {
    auto pool = requirePool(ref);
    if (!pool) return std::unexpected(pool.error());
    Params params;
    std::string where;
    if (after) {
        // A row comparison follows the order of listOrder, sort column first.
        where = fmt::format(" WHERE ({}, id) {} ($1, $2)", q.sortColumn, q.descending ? "<" : ">");
        params.text(after->sortKey).int64(after->id);
    }
    // One row beyond limit is requested; readPage uses its presence to set the next key. The
    // limit's placeholder is $3 after a key and $1 without one.
    params.int64(limit + 1);
    return (*pool)->exec(
        fmt::format("{}{} {} LIMIT ${}", q.select, where, listOrder(q), after ? 3 : 1), params, deadline);
}

PageKey pageKeyOf(const db::QueryResult& r, int row, const ListQuery& q) {
    // Column 0 holds id in every listing select, as ListQuery requires.
    return {r.text(row, q.sortAt), r.int64(row, 0)};
}

struct BatchedRows::State {
    db::PooledConnection conn;
    std::optional<db::Transaction> tx;  // ends before the connection goes back
};

BatchedRows::BatchedRows(std::unique_ptr<State> state) : state_(std::move(state)) {}
BatchedRows::~BatchedRows() = default;

Result<std::unique_ptr<BatchedRows>> BatchedRows::open(const db::PoolRef& ref, const ListQuery& q, Deadline deadline) {
    auto pool = requirePool(ref);
    if (!pool) return std::unexpected(pool.error());
    auto conn = (*pool)->acquire(deadline);
    if (!conn) return std::unexpected(conn.error());
    auto state = std::make_unique<State>(State{std::move(*conn), std::nullopt});
    auto tx = db::Transaction::begin(state->conn.get(), deadline);
    if (!tx) return std::unexpected(tx.error());
    // tx stays empty until begin succeeds and is set only then.
    state->tx.emplace(std::move(*tx));
    db::Connection& c = state->conn.get();
    if (auto declared = c.exec(fmt::format("DECLARE list_rows NO SCROLL CURSOR FOR {} {}", q.select, listOrder(q)), {},
                               deadline);
        !declared)
        return std::unexpected(declared.error());
    return std::make_unique<BatchedRows>(std::move(state));
}

Result<db::QueryResult> BatchedRows::next(int rows, Deadline deadline) {
    db::Connection& c = state_->conn.get();
    auto r = c.exec(fmt::format("FETCH {} FROM list_rows", rows), {}, deadline);
    // A short batch marks the end and commits. A batch of exactly `rows` does not commit, so the
    // following call fetches zero rows and commits then. ListReader stops calling after any short
    // batch.
    if (r && r->rows() < rows) {
        // The end: the read-only transaction has nothing to keep.
        if (auto done = state_->tx->commit(deadline); !done) return std::unexpected(done.error());
    }
    return r;
}

}  // namespace twql::store
