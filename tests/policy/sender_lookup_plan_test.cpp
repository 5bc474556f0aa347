// The policy server's sender lookup at 100,000 mailboxes: found in any letter case and
// served by the name indexes, not by reading the mailbox table whole.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy/batch_judge.h"
#include "support/lookup_plans.h"
#include "support/test_database.h"

namespace {

class SenderLookupPlan : public twql::test::DatabaseTest {};

TEST_F(SenderLookupPlan, IndexBackedInAnyLetterCase) {
    auto pool = schemaPool();
    ASSERT_TRUE(pool);
    execSql(twql::test::bulkMailboxesSql(1000, 100));
    execSql("UPDATE domains SET name = 'Bulk7.Example' WHERE name = 'bulk7.example'");
    std::string sql(twql::policy::lookupSendersStatement());

    std::string plan = twql::test::planOf(*pool, sql, "text[], text[]", "'{USER5,user6}', '{bulk7.example,BULK8.example}'");
    EXPECT_EQ(twql::test::tablesScannedWhole(plan, {"domains", "mailboxes"}), "") << plan;

    auto conn = pool->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execScript("PREPARE lookup(text[], text[]) AS " + sql));
    // Pair by pair: USER5 in bulk7, user6 in BULK8, never user5 in bulk8.
    auto r = (*conn)->exec("EXECUTE lookup('{USER5,user6}', '{bulk7.example,BULK8.example}')");
    ASSERT_TRUE(r) << r.error().message;
    std::vector<std::string> found;
    for (int row = 0; row < r->rows(); ++row)
        found.push_back(r->text(row, 1) + "@" + r->text(row, 3) + " for " + r->text(row, 28) + "@" + r->text(row, 29));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"user5@Bulk7.Example for USER5@bulk7.example",
                                               "user6@bulk8.example for user6@BULK8.example"}));
}

}  // namespace
