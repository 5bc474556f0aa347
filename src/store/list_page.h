// Lists read in pieces: a page after a key (keyset paging in the list's order, its sort
// column then id, so equal sort values never split or repeat across pages), and a whole
// list read in batches through a cursor, so a long list is never held whole. Used by the
// record stores' listings.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deadline.h"
#include "core/error.h"
#include "db/query_result.h"

namespace twql::db {
class PoolRef;
}

namespace twql::store {

// Where a page ends: the sort column's text and the id of its last row.
struct PageKey {
    std::string sortKey;
    int64_t id = 0;
    bool operator==(const PageKey&) const = default;
};

template <class Record>
struct Page {
    std::vector<Record> records;
    std::optional<PageKey> next;  // set when more rows follow
};

// A listing: "SELECT <columns> FROM <table>", its sort column (read back as text at
// column sortAt of each row, the id at column 0) and direction.
struct ListQuery {
    std::string_view select;
    std::string_view sortColumn;
    int sortAt = 0;
    bool descending = false;
};

// The ORDER BY of a listing: sort column, then id, in its direction.
std::string listOrder(const ListQuery& q);

// Up to `limit` rows after `after` (none: from the start), and one more to tell whether
// more follow; readRow turns the first `limit` into records.
Result<db::QueryResult> readPageRows(const db::PoolRef& pool, const ListQuery& q, const std::optional<PageKey>& after,
                                     int64_t limit, Deadline deadline);
PageKey pageKeyOf(const db::QueryResult& r, int row, const ListQuery& q);

template <class Record, class ReadRow>
Result<Page<Record>> readPage(const db::PoolRef& pool, const ListQuery& q, const std::optional<PageKey>& after,
                              int64_t limit, Deadline deadline, ReadRow readRow) {
    auto r = readPageRows(pool, q, after, limit, deadline);
    if (!r) return std::unexpected(r.error());
    Page<Record> page;
    int shown = std::min<int64_t>(r->rows(), limit);
    page.records.reserve(shown);
    for (int row = 0; row < shown; ++row) {
        auto record = readRow(*r, row);
        if (!record) return std::unexpected(record.error());
        page.records.push_back(std::move(*record));
    }
    if (r->rows() > limit) page.next = pageKeyOf(*r, shown - 1, q);
    return page;
}

// A whole listing read a batch at a time through a cursor, inside one transaction so the
// batches are one view of the table.
class BatchedRows {
public:
    static Result<std::unique_ptr<BatchedRows>> open(const db::PoolRef& pool, const ListQuery& q, Deadline deadline);
    ~BatchedRows();
    // The next rows; fewer than `rows` (perhaps none) at the end.
    Result<db::QueryResult> next(int rows, Deadline deadline);

    struct State;
    explicit BatchedRows(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};

// A whole listing as records, a batch at a time.
template <class Record>
class ListReader {
public:
    using ReadRow = std::function<Result<Record>(const db::QueryResult&, int)>;
    ListReader(std::unique_ptr<BatchedRows> rows, ReadRow readRow) : rows_(std::move(rows)), readRow_(std::move(readRow)) {}

    // Rows per batch: a batch is a small part of a long list, and round trips do not count.
    static constexpr int kBatchRows = 4000;

    // The next batch; empty at the end.
    Result<std::vector<Record>> next(Deadline deadline) {
        std::vector<Record> records;
        if (done_) return records;
        auto r = rows_->next(kBatchRows, deadline);
        if (!r) return std::unexpected(r.error());
        done_ = r->rows() < kBatchRows;
        records.reserve(r->rows());
        for (int row = 0; row < r->rows(); ++row) {
            auto record = readRow_(*r, row);
            if (!record) return std::unexpected(record.error());
            records.push_back(std::move(*record));
        }
        return records;
    }

private:
    std::unique_ptr<BatchedRows> rows_;
    ReadRow readRow_;
    bool done_ = false;
};

template <class Record, class ReadRow>
Result<std::unique_ptr<ListReader<Record>>> readList(const db::PoolRef& pool, const ListQuery& q, Deadline deadline,
                                                     ReadRow readRow) {
    auto rows = BatchedRows::open(pool, q, deadline);
    if (!rows) return std::unexpected(rows.error());
    return std::make_unique<ListReader<Record>>(std::move(*rows), std::move(readRow));
}

}  // namespace twql::store
