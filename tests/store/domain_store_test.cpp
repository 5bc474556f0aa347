// The domain store against a real database: the record as written and read back, order,
// the not-found texts, unique violations passed through, cascades, the balanced address
// choice and the name → address map that reaches Postfix files.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/domain_store.h"
#include "db/error_codes.h"
#include "db/pool_ref.h"
#include "support/store_test.h"

using twql::Deadline;
using twql::jsonText;
using namespace twql::db;
using namespace twql::store;

namespace {

// Fixture over the shared database test base. Each test gets a DomainStore built on the base's
// pool reference `ref`, so every call reaches the real schema.
class DomainStoreTest : public twql::test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // If the base set-up failed fatally, the store is not built and gtest skips the test body.
        if (HasFatalFailure()) return;
        store = std::make_unique<DomainStore>(ref);
    }
    // Creates a domain and records a non-fatal failure on error, returning an empty Domain so the
    // test goes on. An empty ip means no outgoing address.
    Domain create(const std::string& name, const std::string& ip = "") {
        auto d = store->Create(Deadline::none(), name, ip);
        EXPECT_TRUE(d) << name << ": " << d.error().message;
        return d ? *d : Domain{};
    }
    std::unique_ptr<DomainStore> store;
};

TEST_F(DomainStoreTest, CreateThenReadBackByIdAndName) {
    Domain made = create("example.org", "192.0.2.7");
    EXPECT_GT(made.ID, 0);
    EXPECT_EQ(made.Name, "example.org");
    EXPECT_TRUE(made.Active);
    EXPECT_EQ(made.OutgoingIP, "192.0.2.7");
    // CreatedAt is UTC text, so it must end in 'Z'. The assert stops back() from running on an
    // empty string.
    ASSERT_FALSE(made.CreatedAt.empty());
    EXPECT_EQ(made.CreatedAt.back(), 'Z');

    // Get and GetByName must both return the same stored row, field for field.
    for (auto got : {store->Get(Deadline::none(), made.ID), store->GetByName(Deadline::none(), "example.org")}) {
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->ID, made.ID);
        EXPECT_EQ(got->Name, made.Name);
        EXPECT_TRUE(got->Active);
        EXPECT_EQ(got->OutgoingIP, made.OutgoingIP);
        EXPECT_EQ(got->CreatedAt, made.CreatedAt);
    }

    // The JSON text is compared whole, so the key order and the absence of any other key are both
    // part of what is checked.
    EXPECT_EQ(jsonText(toJson(made)),
              R"({"id":)" + std::to_string(made.ID) +
                  R"(,"name":"example.org","active":true,"outgoing_ip":"192.0.2.7","created_at":")" + made.CreatedAt +
                  R"("})");
}

// Name lookup is exact: a different letter case or a trailing dot finds nothing. The error is the
// database's no-rows one, not a text made by the store.
TEST_F(DomainStoreTest, MissingRowsGiveNoRowsAndNotFound) {
    create("example.org");
    struct Case {
        const char* what;
        twql::Result<Domain> got;
    };
    Case cases[] = {
        {"get unknown id", store->Get(Deadline::none(), 999999)},
        {"name in other case", store->GetByName(Deadline::none(), "Example.org")},
        {"name with trailing dot", store->GetByName(Deadline::none(), "example.org.")},
    };
    for (auto& c : cases) {
        ASSERT_FALSE(c.got) << c.what;
        EXPECT_TRUE(isNoRows(c.got.error())) << c.what;
        EXPECT_EQ(c.got.error().message, "no rows in result set") << c.what;
    }
    // Delete turns a missing id into its own text, unlike the lookups above, which pass the
    // no-rows error through.
    auto del = store->Delete(Deadline::none(), 999999);
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().message, "domain not found");
}

// List on an empty table succeeds with an empty vector. The names are then created out of order,
// so only a sort by name can give the expected list.
TEST_F(DomainStoreTest, ListIsOrderedByNameAndEmptyWhenNone) {
    auto empty = store->List(Deadline::none());
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->empty());

    for (const char* n : {"m.example", "a.example", "z.example", "b.example"}) create(n);
    auto all = store->List(Deadline::none());
    ASSERT_TRUE(all) << all.error().message;
    std::vector<std::string> names;
    for (const auto& d : *all) names.push_back(d.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"a.example", "b.example", "m.example", "z.example"}));
}

// The database refuses the second name, and the store returns that error unchanged, so both its
// code and the server's text reach the caller.
TEST_F(DomainStoreTest, DuplicateNameIsTheDatabasesUniqueViolation) {
    create("example.org");
    auto again = store->Create(Deadline::none(), "example.org", "");
    ASSERT_FALSE(again);
    EXPECT_TRUE(isUniqueViolation(again.error()));
    EXPECT_NE(again.error().message.find("duplicate key value violates unique constraint"), std::string::npos)
        << again.error().message;
}

// Seeds one mailbox and one alias per domain and one send counter per mailbox. Deleting one domain
// must then remove exactly its rows through the database's cascades and keep the other domain's
// rows.
TEST_F(DomainStoreTest, DeleteCascadesToMailboxesAliasesAndSendCounters) {
    Domain gone = create("gone.example");
    Domain kept = create("kept.example");
    // The last statement adds a send_rate_log row for every mailbox: two in all, one under each
    // domain.
    execSql("INSERT INTO mailboxes (domain_id, username, password) VALUES (" + std::to_string(gone.ID) +
            ", 'a', 'x'), (" + std::to_string(kept.ID) +
            ", 'a', 'x');"
            "INSERT INTO aliases (domain_id, source, destination) VALUES (" +
            std::to_string(gone.ID) + ", 'x@gone.example', 'a@gone.example'), (" + std::to_string(kept.ID) +
            ", 'x@kept.example', 'a@kept.example');"
            "INSERT INTO send_rate_log (mailbox_id) SELECT id FROM mailboxes;");
    ASSERT_TRUE(store->Delete(Deadline::none(), gone.ID));

    // Returns -1 when the query fails, so the count check fails as well instead of reading a
    // missing row.
    auto count = [&](const std::string& sql) {
        auto r = pool()->queryRow(sql);
        EXPECT_TRUE(r) << r.error().message;
        return r ? r->int64(0, 0) : -1;
    };
    EXPECT_EQ(count("SELECT count(*) FROM domains"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM mailboxes WHERE domain_id = " + std::to_string(kept.ID)), 1);
    EXPECT_EQ(count("SELECT count(*) FROM mailboxes"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM aliases"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM send_rate_log"), 1);

    // Deleting the same id a second time finds no row and gives the not-found text.
    auto second = store->Delete(Deadline::none(), gone.ID);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "domain not found");
}

TEST_F(DomainStoreTest, PickBalancedIPChoosesTheLeastUsedKeepingTheEarlierOnTies) {
    // A: 2 domains, B: 1, C: 1, D: none; one inactive domain and outsiders count too.
    create("a1.example", "10.0.0.1");
    create("a2.example", "10.0.0.1");
    create("b1.example", "10.0.0.2");
    create("c1.example", "10.0.0.3");
    create("o1.example", "10.9.9.9");
    create("o2.example", "10.9.9.9");
    create("o3.example", "10.9.9.9");
    create("e1.example", "");
    create("e2.example", "");
    // c1 is deactivated after it is created. C still ties with B at 1, which shows inactive
    // domains are counted.
    execSql("UPDATE domains SET active = false WHERE name = 'c1.example'");

    struct Case {
        std::vector<std::string> candidates;
        std::string want;
    } cases[] = {
        {{"10.0.0.1", "10.0.0.2", "10.0.0.3"}, "10.0.0.2"},  // C ties with B and comes later
        {{"10.0.0.1", "10.0.0.3", "10.0.0.2"}, "10.0.0.3"},  // order decides ties
        {{"10.0.0.1", "10.0.0.2", "10.0.0.4"}, "10.0.0.4"},  // unused wins
        {{"10.0.0.4", "10.0.0.5", "10.0.0.1"}, "10.0.0.4"},  // first of the unused
        {{"10.0.0.1"}, "10.0.0.1"},
        {{"10.9.9.9", "10.0.0.1"}, "10.0.0.1"},  // outsiders counted only as candidates
        {{"", "10.0.0.2"}, ""},                  // empty addresses are not counted
    };
    // The expected address is streamed so a failing case can be told apart from the others.
    for (const auto& c : cases) EXPECT_EQ(store->PickBalancedIP(Deadline::none(), c.candidates), c.want) << c.want;
}

// PickBalancedIP has no error result. A store whose reference carries only a URL and no pool still
// answers: it falls back to the first candidate, and an empty list gives an empty string.
TEST_F(DomainStoreTest, PickBalancedIPWithEmptyListOrNoDatabaseNeverFails) {
    DomainStore noPool(std::make_shared<PoolRef>(dbUrl()));
    EXPECT_EQ(noPool.PickBalancedIP(Deadline::none(), {}), "");
    EXPECT_EQ(noPool.PickBalancedIP(Deadline::none(), {"10.0.0.1", "10.0.0.2"}), "10.0.0.1");
    // A failing count query (the table is gone) counts every candidate 0.
    create("a.example", "10.0.0.1");
    execSql("DROP TABLE domains CASCADE");
    EXPECT_EQ(store->PickBalancedIP(Deadline::none(), {"10.0.0.1", "10.0.0.2"}), "10.0.0.1");
    EXPECT_EQ(store->PickBalancedIP(Deadline::none(), {}), "");
}

// The map keeps both active and inactive domains, IPv4 and IPv6 addresses and the empty address. A
// row whose name is not a plain domain, or whose address is not a bare IP (newline, word, prefix,
// zoned), is left out whole.
TEST_F(DomainStoreTest, DomainIPMapLeavesOutWhatCannotEnterPostfixFiles) {
    create("plain.example", "");
    create("v4.example", "192.0.2.1");
    create("v6.example", "2001:db8::5");
    create("inactive.example", "192.0.2.2");
    execSql("UPDATE domains SET active = false WHERE name = 'inactive.example'");
    // Rows as a restore could bring them in, past the endpoint's checks.
    execSql(
        "INSERT INTO domains (name, outgoing_ip) VALUES "
        "('newline.example', E'192.0.2.3\\nrelayhost = evil'), ('word.example', 'auto'), "
        "('prefix.example', '192.0.2.0/24'), ('zone.example', 'fe80::1%eth0'), "
        "('bad name.example', ''), (E'nl\\n.example', ''), ('a/b.example', '192.0.2.4'), ('', '')");
    auto map = store->DomainIPMap(Deadline::none());
    ASSERT_TRUE(map) << map.error().message;
    std::map<std::string, std::string> want = {
        {"inactive.example", "192.0.2.2"},
        {"plain.example", ""},
        {"v4.example", "192.0.2.1"},
        {"v6.example", "2001:db8::5"},
    };
    // Comparing two std::maps checks the exact key set and each value, whatever order the rows
    // were read in.
    EXPECT_EQ(*map, want);
}

// Every fallible operation is listed. PickBalancedIP is absent because it never returns an error.
TEST_F(DomainStoreTest, WithoutPoolEveryOperationFailsNotConnected) {
    DomainStore noPool(std::make_shared<PoolRef>(dbUrl()));
    auto d = Deadline::none();
    // A success becomes a marker text, so an unexpected success shows up in the comparison.
    auto errorOf = [](const auto& r) { return r ? std::string("(succeeded)") : r.error().message; };
    std::vector<std::string> errors = {
        errorOf(noPool.Create(d, "x.example", "")), errorOf(noPool.List(d)),      errorOf(noPool.Get(d, 1)),
        errorOf(noPool.GetByName(d, "x.example")),  errorOf(noPool.Delete(d, 1)), errorOf(noPool.DomainIPMap(d)),
    };
    for (const auto& e : errors) EXPECT_EQ(e, "database not connected");
}

}  // namespace
