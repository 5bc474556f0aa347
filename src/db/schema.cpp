#include "db/schema.h"

#include "core/strings.h"

namespace twql::db {

Result<void> InitializeSchema(Pool& pool, Deadline deadline) {
    // One transaction: a failure leaves no half-made schema that the next run would take
    // for complete (the check looks only for `domains`).
    return pool.inTransaction(
        [deadline](Connection& conn) -> Result<void> {
            auto exists = conn.queryRow(
                "SELECT EXISTS(SELECT 1 FROM pg_catalog.pg_tables WHERE schemaname = 'public' AND tablename = "
                "'domains')",
                {}, deadline);
            if (!exists) return std::unexpected(exists.error());
            if (exists->boolean(0, 0)) return {};
            for (std::string_view statement : schemaStatements()) {
                statement = trimSpace(statement);
                if (statement.empty()) continue;
                if (auto done = conn.exec(statement, {}, deadline); !done) return std::unexpected(done.error());
            }
            return {};
        },
        deadline);
}

}  // namespace twql::db
