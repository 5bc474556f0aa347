#include "db/schema.h"

#include "core/strings.h"

namespace twql::db {

Result<void> InitializeSchema(Pool& pool, Deadline deadline) {
    auto exists = pool.queryRow(
        "SELECT EXISTS(SELECT 1 FROM pg_catalog.pg_tables WHERE schemaname = 'public' AND tablename = 'domains')", {},
        deadline);
    if (!exists) return std::unexpected(exists.error());
    if (exists->boolean(0, 0)) return {};

    for (std::string_view statement : schemaStatements()) {
        statement = trimSpace(statement);
        if (statement.empty()) continue;
        if (auto done = pool.exec(statement, {}, deadline); !done) return std::unexpected(done.error());
    }
    return {};
}

}  // namespace twql::db
