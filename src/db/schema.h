// Creates the mail server's schema (10 tables, 3 singleton rows, 9 indexes, 2 views) on a
// database that lacks it. Called by the setup wizard after it connects; there are no
// migrations: a database that has the `domains` table is taken as complete.
#pragma once

#include <string_view>
#include <vector>

#include "core/deadline.h"
#include "core/error.h"
#include "db/pool.h"

namespace twql::db {

// Runs the existence check and, when `domains` is missing, every statement in order, each
// on its own; the first failure stops the run and is returned unchanged.
Result<void> InitializeSchema(Pool& pool, Deadline deadline = Deadline::none());

// The 24 statements, in the order they run (kept in schema_statements.cpp).
const std::vector<std::string_view>& schemaStatements();

}  // namespace twql::db
