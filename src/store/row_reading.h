// Row reading shared by the record stores: a result's rows turned into records by one
// per-record reader, and the RFC 3339 text of a TIMESTAMP column.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/query_result.h"
#include "store/timestamps.h"

namespace twql::store {

// The RFC 3339 form of the TIMESTAMP in column col of row, read in the zone of the
// session that produced the result.
inline Result<std::string> readTimestamp(const db::QueryResult& r, int row, int col) {
    return rfc3339FromTimestamp(r.textView(row, col), r.timeZone());
}

// Every row through readRow, in order; the first row that fails fails the whole read.
template <class ReadRow>
auto readRows(const db::QueryResult& r, ReadRow readRow)
    -> Result<std::vector<typename decltype(readRow(r, 0))::value_type>> {
    std::vector<typename decltype(readRow(r, 0))::value_type> records;
    records.reserve(r.rows());
    for (int row = 0; row < r.rows(); ++row) {
        auto record = readRow(r, row);
        if (!record) return std::unexpected(record.error());
        records.push_back(std::move(*record));
    }
    return records;
}

}  // namespace twql::store
