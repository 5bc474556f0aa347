#include "support/lookup_plans.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace twql::test {

std::string bulkMailboxesSql(int domains, int perDomain) {
    return fmt::format(
        "INSERT INTO domains (name) SELECT 'bulk' || d || '.example' FROM generate_series(1, {0}) d;"
        "INSERT INTO mailboxes (domain_id, username, password) SELECT d.id, 'user' || u, 'x' "
        "FROM domains d CROSS JOIN generate_series(1, {1}) u WHERE d.name LIKE 'bulk%';"
        "INSERT INTO aliases (domain_id, source, destination) SELECT id, 'info@' || name, 'user1@' || name "
        "FROM domains WHERE name LIKE 'bulk%';"
        "ANALYZE domains; ANALYZE mailboxes; ANALYZE aliases;",
        domains, perDomain);
}

std::string planOf(db::Pool& pool, std::string_view sql, std::string_view types, std::string_view arguments) {
    auto conn = pool.acquire();
    if (!conn) {
        ADD_FAILURE() << "acquire: " << conn.error().message;
        return {};
    }
    std::string explain = fmt::format("EXPLAIN {}", sql);
    if (!types.empty()) {
        auto prepared = (*conn)->execScript(fmt::format("PREPARE plan_check({}) AS {}", types, sql));
        if (!prepared) {
            ADD_FAILURE() << "prepare: " << prepared.error().message << "\n" << sql;
            return {};
        }
        explain = fmt::format("EXPLAIN EXECUTE plan_check({})", arguments);
    }
    auto r = (*conn)->exec(explain);
    if (!types.empty()) (void)(*conn)->execScript("DEALLOCATE plan_check");
    if (!r) {
        ADD_FAILURE() << "explain: " << r.error().message << "\n" << explain;
        return {};
    }
    std::string plan;
    for (int row = 0; row < r->rows(); ++row) plan += r->text(row, 0) + "\n";
    return plan;
}

std::string tablesScannedWhole(const std::string& plan, std::initializer_list<std::string_view> tables) {
    std::string scanned;
    for (std::string_view table : tables) {
        if (plan.find(fmt::format("Seq Scan on {} ", table)) == std::string::npos &&
            !plan.ends_with(fmt::format("Seq Scan on {}", table)))
            continue;
        if (!scanned.empty()) scanned += ", ";
        scanned += table;
    }
    return scanned;
}

}  // namespace twql::test
