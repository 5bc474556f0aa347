// Opening the database at start-up and from the setup wizard: creates a pool from the
// connection string and proves it with one ping. Error texts never carry the password of
// a URL-form connection string.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/pool.h"

namespace twql::db {

// "create pool: <text>" when the string is refused, "ping: <text>" when the server cannot
// be reached (the pool is closed first). Both texts pass through redactPassword; the
// errors carry no code. Runs without a deadline (a connect_timeout in the string applies).
Result<std::shared_ptr<Pool>> Connect(std::string_view connString);

// Replaces the password of every "postgres://user:password@" or "postgresql://..." in the
// text by "***". Keyword/value strings are left alone.
std::string redactPassword(std::string_view text);

}  // namespace twql::db
