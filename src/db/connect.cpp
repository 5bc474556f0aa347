/*
 * Opens a pool from a connection string and confirms it with one ping. Every error text that comes
 * back first has the password of any URL-form string masked by a regular expression.
 */
#include "db/connect.h"

#include <regex>

#include <fmt/format.h>

namespace twql::db {

namespace {

const std::regex& passwordPattern() {
    static const std::regex pattern(R"((postgres(?:ql)?://[^:/?#\s]*):[^@\s]*@)", std::regex::ECMAScript);
    return pattern;
}

// Compiled when the module loads rather than on the first error.
[[maybe_unused]] const std::regex& kCompiledAtLoad = passwordPattern();

}  // namespace

std::string redactPassword(std::string_view text) {
    return std::regex_replace(std::string(text), passwordPattern(), "$1:***@");
}

Result<std::shared_ptr<Pool>> Connect(std::string_view connString) {
    auto pool = Pool::create(connString);
    if (!pool) return fail(fmt::format("create pool: {}", redactPassword(pool.error().message)));
    if (auto pinged = (*pool)->ping(); !pinged) {
        (*pool)->close();
        return fail(fmt::format("ping: {}", redactPassword(pinged.error().message)));
    }
    return *pool;
}

}  // namespace twql::db
