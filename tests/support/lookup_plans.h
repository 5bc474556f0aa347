// Plan checks of the name lookups at scale: a database filled with many domains and
// mailboxes, and the plan PostgreSQL chooses for a statement, so a test can show that a
// lookup is served by an index rather than a scan of the whole table.
#pragma once

#include <string>
#include <string_view>

#include "db/pool.h"

namespace twql::test {

// SQL that adds `domains` domains "bulk<N>.example" with `perDomain` mailboxes "user<M>"
// each (and one alias per domain), then analyzes the tables as autovacuum would.
std::string bulkMailboxesSql(int domains, int perDomain);

// The text of EXPLAIN for the statement (prepared with its parameter types when given,
// e.g. "text[], text[]", and run with `arguments`); empty after a failure, which is added
// to the test's failures.
std::string planOf(db::Pool& pool, std::string_view sql, std::string_view types = {},
                   std::string_view arguments = {});

// The tables of `tables` that the plan reads whole ("Seq Scan on NAME"), comma-separated.
std::string tablesScannedWhole(const std::string& plan, std::initializer_list<std::string_view> tables);

}  // namespace twql::test
