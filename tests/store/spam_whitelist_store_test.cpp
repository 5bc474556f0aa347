/*
 * Runs the spam whitelist store against a database with the schema applied. Create fills the
 * entry's ID and CreatedAt in place, and a second entry with the same type and value is refused.
 * List returns the cidr, email and ip entries in that order. Delete succeeds even for an id with
 * no row.
 */
#include <memory>

#include <gtest/gtest.h>

#include "db/pool_ref.h"
#include "store/spam_whitelist_store.h"
#include "support/test_database.h"

using twql::Deadline;
using namespace twql::store;

class SpamWhitelistStoreTest : public twql::test::DatabaseTest {};

TEST_F(SpamWhitelistStoreTest, CreateListOrderDuplicateAndDelete) {
    SpamWhitelistStore store(std::make_shared<twql::db::PoolRef>(dbUrl(), schemaPool()));
    auto empty = store.List(Deadline::none());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    SpamWhitelistEntry a{0, "ip", "192.0.2.1", "office", ""};
    SpamWhitelistEntry b{0, "email", "postmaster@example.org", "", ""};
    SpamWhitelistEntry c{0, "cidr", "198.51.100.0/24", "", ""};
    for (auto* e : {&a, &b, &c}) {
        ASSERT_TRUE(store.Create(Deadline::none(), *e));
        EXPECT_GT(e->ID, 0);
        EXPECT_EQ(e->CreatedAt.back(), 'Z');
    }
    SpamWhitelistEntry dup{0, "ip", "192.0.2.1", "", ""};
    EXPECT_FALSE(store.Create(Deadline::none(), dup));

    auto list = store.List(Deadline::none());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].EntryType, "cidr");
    EXPECT_EQ((*list)[1].EntryType, "email");
    EXPECT_EQ((*list)[2].Note, "office");
    // Only the first 60 characters are compared, so the listed entry's JSON must begin the same
    // way as the entry Create filled in.
    EXPECT_EQ(twql::jsonText(toJson((*list)[2])).substr(0, 60),
              twql::jsonText(toJson(a)).substr(0, 60));

    ASSERT_TRUE(store.Delete(Deadline::none(), a.ID));
    ASSERT_TRUE(store.Delete(Deadline::none(), 999999));
    EXPECT_EQ(store.List(Deadline::none())->size(), 2u);
}
