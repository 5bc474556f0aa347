// Creates the mail server's schema (10 tables, 3 singleton rows, 9 indexes, 2 views) on a
// database that lacks it, and the case-insensitive name indexes on every database. Called
// by the setup wizard after it connects, the name indexes also at start-up; there are no
// other migrations: a database that has the `domains` table is taken as complete.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/deadline.h"
#include "core/error.h"
#include "db/pool.h"

namespace twql::db {

// Runs the existence check and, when `domains` is missing, every statement in order, each
// on its own; the first failure stops the run and is returned unchanged. Then
// ensureNameIndexes, whose notes are dropped here.
Result<void> InitializeSchema(Pool& pool, Deadline deadline = Deadline::none());

// Makes the unique indexes on the lower-cased names of domains, mailboxes (per domain) and
// aliases, when missing (idempotent; nothing happens before `domains` exists). Rows that
// already differ only in case keep a unique index from being built: a plain index on the
// same expressions takes its place, the rows stay, and a note says so; a later run, once
// they are resolved, builds the unique one and drops the plain one. A table or column that
// an incomplete schema lacks is noted and skipped. Other database errors are returned.
Result<std::vector<std::string>> ensureNameIndexes(Pool& pool, Deadline deadline = Deadline::none());

// The 24 statements, in the order they run (kept in schema_statements.cpp).
const std::vector<std::string_view>& schemaStatements();

}  // namespace twql::db
