/*
 * Wraps one libpq result and converts its fields from text only when asked. Every getter first
 * goes through isNull, which also treats a missing result or an out-of-range row or column as
 * NULL. It then reads through textView, whose view points into memory that result_ owns until this
 * object is destroyed. The *Opt getters give nullopt for NULL and for text that does not parse,
 * and the plain getters turn both into 0, false or an empty string.
 */
#include "db/query_result.h"

#include <charconv>
#include <limits>

#include <libpq-fe.h>

namespace twql::db {

namespace {

template <class T>
std::optional<T> parseNumber(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Accepts only when from_chars consumes all of the text, so "12abc" and "" give nullopt, as
    // does a value out of T's range such as "3000000000" for int32_t.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parseDouble(std::string_view text) {
    // from_chars does not know the server's spellings of the special values.
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    return parseNumber<double>(text);
}

}  // namespace

// Lets result_ free the libpq result with PQclear when this object is destroyed.
void QueryResult::Clear::operator()(pg_result* r) const { PQclear(r); }

QueryResult::QueryResult(pg_result* result) : result_(result) {}

QueryResult::QueryResult(pg_result* result, std::shared_ptr<const TimeZone> zone)
    : result_(result), zone_(std::move(zone)) {}

int QueryResult::rows() const { return result_ ? PQntuples(result_.get()) : 0; }

int QueryResult::cols() const { return result_ ? PQnfields(result_.get()) : 0; }

std::string QueryResult::columnName(int col) const {
    const char* name = result_ ? PQfname(result_.get(), col) : nullptr;
    return name ? name : "";
}

int QueryResult::column(std::string_view name) const {
    // PQfnumber would fold case and parse quotes; our names are plain, so compare exactly.
    for (int c = 0; c < cols(); ++c)
        if (name == PQfname(result_.get(), c)) return c;
    // With -1 every by-name getter reads as NULL, since isNull rejects col < 0; if two columns
    // share a name, the first one wins.
    return -1;
}

std::int64_t QueryResult::affectedRows() const {
    if (!result_) return 0;
    // PQcmdTuples yields an empty string for statements without a row count, which fails to parse
    // and so becomes 0.
    return parseNumber<std::int64_t>(PQcmdTuples(result_.get())).value_or(0);
}

std::string QueryResult::commandTag() const {
    const char* tag = result_ ? PQcmdStatus(result_.get()) : nullptr;
    return tag ? tag : "";
}

bool QueryResult::isNull(int row, int col) const {
    if (!result_ || row < 0 || row >= rows() || col < 0 || col >= cols()) return true;
    return PQgetisnull(result_.get(), row, col) != 0;
}

std::string_view QueryResult::textView(int row, int col) const {
    if (isNull(row, col)) return {};
    // The length comes from PQgetlength rather than from a search for a terminator.
    return std::string_view(PQgetvalue(result_.get(), row, col),
                            static_cast<size_t>(PQgetlength(result_.get(), row, col)));
}

std::string QueryResult::text(int row, int col) const { return std::string(textView(row, col)); }
// NULL and unparsable text both come back as the zero value here; only the *Opt forms tell them
// apart.
std::int64_t QueryResult::int64(int row, int col) const { return int64Opt(row, col).value_or(0); }
std::int32_t QueryResult::int32(int row, int col) const { return int32Opt(row, col).value_or(0); }
bool QueryResult::boolean(int row, int col) const { return booleanOpt(row, col).value_or(false); }
double QueryResult::float64(int row, int col) const { return float64Opt(row, col).value_or(0.0); }

std::optional<std::string> QueryResult::textOpt(int row, int col) const {
    if (isNull(row, col)) return std::nullopt;
    return text(row, col);
}

std::optional<std::int64_t> QueryResult::int64Opt(int row, int col) const {
    if (isNull(row, col)) return std::nullopt;
    return parseNumber<std::int64_t>(textView(row, col));
}

std::optional<std::int32_t> QueryResult::int32Opt(int row, int col) const {
    if (isNull(row, col)) return std::nullopt;
    return parseNumber<std::int32_t>(textView(row, col));
}

std::optional<bool> QueryResult::booleanOpt(int row, int col) const {
    if (isNull(row, col)) return std::nullopt;
    std::string_view v = textView(row, col);
    if (v == "t" || v == "true") return true;
    if (v == "f" || v == "false") return false;
    // Any other spelling, such as "yes", gives nullopt, and so false through boolean().
    return std::nullopt;
}

std::optional<double> QueryResult::float64Opt(int row, int col) const {
    if (isNull(row, col)) return std::nullopt;
    return parseDouble(textView(row, col));
}

}  // namespace twql::db
