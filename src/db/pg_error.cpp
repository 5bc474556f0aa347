#include "db/pg_error.h"

#include <fmt/format.h>

#include "core/strings.h"

namespace twql::db {

std::string foldMessage(std::string_view text) {
    text = trimSpace(text);
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
            out.push_back(c);
            ++i;
            continue;
        }
        size_t end = i;
        bool breaksLine = false;
        while (end < text.size() && (text[end] == ' ' || text[end] == '\n' || text[end] == '\r' || text[end] == '\t')) {
            if (text[end] != ' ') breaksLine = true;
            ++end;
        }
        if (breaksLine)
            out.push_back(' ');
        else
            out.append(text.substr(i, end - i));
        i = end;
    }
    return out;
}

Error resultError(const PGresult* result, const PGconn* conn) {
    if (result != nullptr) {
        const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
        if (sqlstate != nullptr && primary != nullptr) {
            const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
            if (severity == nullptr) severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
            if (severity == nullptr) severity = "ERROR";
            return Error{fmt::format("{}: {} (SQLSTATE {})", severity, primary, sqlstate), sqlstate};
        }
        std::string text = foldMessage(PQresultErrorMessage(result));
        if (!text.empty()) return Error{std::move(text), {}};
    }
    return connectionError(conn, "query failed");
}

Error connectionError(const PGconn* conn, std::string_view fallback) {
    std::string text = conn != nullptr ? foldMessage(PQerrorMessage(conn)) : std::string{};
    if (text.empty()) text = fallback;
    return Error{std::move(text), {}};
}

Error deadlineError() { return Error{std::string(kDeadlineExceeded), std::string(kDeadlineCode)}; }

}  // namespace twql::db
