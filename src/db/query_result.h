// The rows of one finished statement (owns libpq's result). Values are read as text and
// converted on request; a NULL reads as empty/zero/false through the plain getters, and
// as nothing through the *Opt getters. Column indexes out of range read as NULL.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/time_zone.h"

struct pg_result;

namespace twql::db {

class QueryResult {
public:
    QueryResult() = default;  // no rows, no columns
    explicit QueryResult(pg_result* result);  // takes ownership
    // `zone`: the session's TimeZone when the statement ran (its TIMESTAMP and DATE
    // values are readings of that zone's clocks).
    QueryResult(pg_result* result, std::shared_ptr<const TimeZone> zone);

    int rows() const;
    int cols() const;
    std::string columnName(int col) const;
    int column(std::string_view name) const;  // -1 when there is no such column

    // Rows changed by INSERT/UPDATE/DELETE (0 for other statements).
    std::int64_t affectedRows() const;
    // The server's command tag ("INSERT 0 1", "ROLLBACK").
    std::string commandTag() const;

    bool isNull(int row, int col) const;
    std::string_view textView(int row, int col) const;  // valid while this result lives
    std::string text(int row, int col) const;
    std::int64_t int64(int row, int col) const;
    std::int32_t int32(int row, int col) const;
    bool boolean(int row, int col) const;  // the server's "t"
    double float64(int row, int col) const;

    // The zone in which the session wrote this result's zone-less time values.
    const TimeZone& timeZone() const { return zone_ ? *zone_ : *TimeZone::utc(); }

    std::optional<std::string> textOpt(int row, int col) const;
    std::optional<std::int64_t> int64Opt(int row, int col) const;
    std::optional<std::int32_t> int32Opt(int row, int col) const;
    std::optional<bool> booleanOpt(int row, int col) const;
    std::optional<double> float64Opt(int row, int col) const;

    // The same, with the column found by name.
    bool isNull(int row, std::string_view col) const { return isNull(row, column(col)); }
    std::string text(int row, std::string_view col) const { return text(row, column(col)); }
    std::int64_t int64(int row, std::string_view col) const { return int64(row, column(col)); }
    std::int32_t int32(int row, std::string_view col) const { return int32(row, column(col)); }
    bool boolean(int row, std::string_view col) const { return boolean(row, column(col)); }
    double float64(int row, std::string_view col) const { return float64(row, column(col)); }
    std::optional<std::string> textOpt(int row, std::string_view col) const { return textOpt(row, column(col)); }
    std::optional<std::int64_t> int64Opt(int row, std::string_view col) const { return int64Opt(row, column(col)); }
    std::optional<std::int32_t> int32Opt(int row, std::string_view col) const { return int32Opt(row, column(col)); }
    std::optional<bool> booleanOpt(int row, std::string_view col) const { return booleanOpt(row, column(col)); }
    std::optional<double> float64Opt(int row, std::string_view col) const { return float64Opt(row, column(col)); }

private:
    struct Clear {
        void operator()(pg_result* r) const;
    };
    std::unique_ptr<pg_result, Clear> result_;
    std::shared_ptr<const TimeZone> zone_;
};

}  // namespace twql::db
