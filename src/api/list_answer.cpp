/*
 * Reads the paging query of list routes and converts page keys to the opaque cursor and back. A
 * cursor is the base64url text of the JSON array [id, sortKey], and reading it accepts only that
 * shape. readPageRequest joins limit and after and gives nothing when neither is present.
 */
#include "api/list_answer.h"

#include <charconv>

#include "auth/base64url.h"
#include "core/client_json.h"

namespace twql::api {

namespace {

Result<int64_t> readLimit(const http::Request& req) {
    if (!req.hasQuery("limit")) return kDefaultPageRows;
    std::string text = req.queryValue("limit");
    int64_t limit = 0;
    // The whole text must be consumed, so "10x", empty text and overflow fail, as do values
    // outside 1..kMaxPageRows: "0" and "1001" are refused.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || limit < 1 || limit > kMaxPageRows)
        return failf("limit must be a whole number from 1 to {}", kMaxPageRows);
    return limit;
}

}  // namespace

std::string pageCursor(const store::PageKey& key) {
    return auth::base64UrlEncode(jsonText(Json::array({key.id, key.sortKey})));
}

std::optional<store::PageKey> readCursorText(std::string_view text) {
    auto bytes = auth::base64UrlDecode(text);
    if (!bytes) return std::nullopt;
    // The same guards as any JSON from a client: well-formed UTF-8, no NUL byte.
    auto parsed = parseClientJson(*bytes);
    if (!parsed) return std::nullopt;
    const Json& pair = *parsed;
    // Only [integer, string] passes, such as [42,"b"]; objects or arrays of another length give no
    // key.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() || !pair[1].is_string())
        return std::nullopt;
    store::PageKey key;
    key.id = pair[0].get<int64_t>();
    key.sortKey = pair[1].get<std::string>();
    return key;
}

Result<std::optional<store::PageKey>> readPageCursor(const http::Request& req) {
    if (!req.hasQuery("after")) return std::nullopt;
    auto key = readCursorText(req.queryValue("after"));
    if (!key) return fail(std::string(kBadCursor));
    return key;
}

Result<std::optional<PageRequest>> readPageRequest(const http::Request& req) {
    // With only `after` given, readLimit falls back to kDefaultPageRows.
    if (!req.hasQuery("limit") && !req.hasQuery("after")) return std::nullopt;
    auto limit = readLimit(req);
    if (!limit) return std::unexpected(limit.error());
    auto after = readPageCursor(req);
    if (!after) return std::unexpected(after.error());
    return PageRequest{*limit, std::move(*after)};
}

// Only five-character codes starting "22" count, so any other failure of a cursor read remains a
// 500.
bool isCursorValueError(const Error& e) {
    // SQLSTATE class 22: data exception (a value that does not read as the column's type).
    return e.code.size() == 5 && e.code.starts_with("22");
}

}  // namespace twql::api
