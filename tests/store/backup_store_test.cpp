// The backup document against a real database: export of an empty and a full database,
// export → restore → export giving the same document, the restore's all-or-nothing
// replacement with its error texts, sequences moved past restored ids, and one consistent
// view across the three reads while another session commits between them.
#include <chrono>
#include <future>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/connection.h"
#include "db/pool_ref.h"
#include "store/backup_store.h"
#include "support/store_test.h"

using twql::Deadline;
using twql::jsonText;
using namespace twql::store;

namespace {

class BackupStoreTest : public twql::test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (HasFatalFailure()) return;
        store = std::make_unique<BackupStore>(ref);
    }
    void seed() {
        execSql(
            "INSERT INTO domains (id, name, outgoing_ip, spam_threshold, dkim_enabled, spf_policy) VALUES "
            "(3, 'example.org', '192.0.2.7', 4.2, true, '~all'), (7, 'example.net', '', NULL, NULL, NULL);"
            "INSERT INTO mailboxes (id, domain_id, username, password, quota, active, max_send_per_day, "
            "auto_junk_threshold, vacation_message) VALUES "
            "(5, 3, 'jane', '{BLF-CRYPT}$2a$10$abcdefghijklmnopqrstuuG0Zy5cbiQkNQa5x5tM7W1f7bXlI1Ya', 1024, true, 50, "
            "0.5, 'Away \"now\"'), (9, 7, 'bob', '{BLF-CRYPT}x', 0, false, NULL, NULL, NULL);"
            "INSERT INTO aliases (id, domain_id, source, destination) VALUES (4, 3, 'info@example.org', "
            "'jane@example.org');"
            "INSERT INTO send_rate_log (mailbox_id) VALUES (5);");
    }
    std::string documentWithoutTime() {
        auto s = store->Snapshot(Deadline::none());
        EXPECT_TRUE(s) << s.error().message;
        if (!s) return {};
        s->generated_at.clear();
        return jsonText(toJson(*s));
    }
    int64_t count(const std::string& table) {
        auto r = pool()->queryRow("SELECT COUNT(*) FROM " + table);
        return r ? r->int64(0, 0) : -1;
    }
    std::unique_ptr<BackupStore> store;
};

}  // namespace

TEST_F(BackupStoreTest, EmptyDatabaseExportsNullArraysAndRestoresToEmpty) {
    auto s = store->Snapshot(Deadline::none());
    ASSERT_TRUE(s) << s.error().message;
    auto j = toJson(*s);
    EXPECT_EQ(j["schema_version"], 2);
    EXPECT_TRUE(j["domains"].is_null() && j["mailboxes"].is_null() && j["aliases"].is_null());
    EXPECT_EQ(j["generated_at"].get<std::string>().back(), 'Z');

    seed();
    auto empty = bindBackupSnapshot(jsonText(j));
    ASSERT_TRUE(empty);
    ASSERT_TRUE(store->Restore(Deadline::none(), *empty));
    for (const char* table : {"domains", "mailboxes", "aliases", "send_rate_log"}) EXPECT_EQ(count(table), 0) << table;
}

TEST_F(BackupStoreTest, ExportRestoreExportGivesTheSameDocument) {
    seed();
    std::string before = documentWithoutTime();
    EXPECT_NE(before.find(R"("spam_threshold":4.199999809265137)"), std::string::npos) << before;
    EXPECT_NE(before.find(R"({"id":7,"name":"example.net","active":true,"outgoing_ip":""})"), std::string::npos);

    auto doc = store->Snapshot(Deadline::none());
    ASSERT_TRUE(doc);
    auto bound = bindBackupSnapshot(jsonText(toJson(*doc)));
    ASSERT_TRUE(bound) << bound.error().message;
    execSql("DELETE FROM domains; INSERT INTO domains (name) VALUES ('other.example')");
    ASSERT_TRUE(store->Restore(Deadline::none(), *bound));
    EXPECT_EQ(documentWithoutTime(), before);
    EXPECT_EQ(count("send_rate_log"), 0);

    // New rows continue above the restored ids.
    auto next = pool()->queryRow("INSERT INTO mailboxes (domain_id, username, password) VALUES (3, 'new', 'x') RETURNING id");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->int64(0, 0), 10);
    auto alias = pool()->queryRow("INSERT INTO aliases (domain_id, source, destination) VALUES (3, 'a', 'b') RETURNING id");
    ASSERT_TRUE(alias);
    EXPECT_EQ(alias->int64(0, 0), 5);
}

TEST_F(BackupStoreTest, AFailingDocumentLeavesTheDatabaseUnchanged) {
    seed();
    std::string before = documentWithoutTime();
    struct Case {
        const char* doc;
        const char* wantPrefix;
    } cases[] = {
        {R"({"schema_version": 1})", "snapshot schema_version 1 does not match server 2"},
        {R"({})", "snapshot schema_version 0 does not match server 2"},
        {R"({"schema_version": 2, "domains": [{"id": 1, "name": "a.example"}],
             "mailboxes": [{"id": 1, "domain_id": 1, "username": "ok", "password": "p"},
                           {"id": 2, "domain_id": 99, "username": "bad\"one", "password": "p"}]})",
         "insert mailbox \"bad\\\"one\": "},
        {R"({"schema_version": 2, "domains": [{"id": 1, "name": "a.example"}, {"id": 2, "name": "a.example"}]})",
         "insert domain \"a.example\": "},
        {R"({"schema_version": 2, "domains": [{"id": 1, "name": "a.example"}],
             "aliases": [{"id": 1, "domain_id": 5, "source": "s", "destination": "d"}]})",
         "insert alias \"s\"\u2192\"d\": "},
    };
    for (const auto& c : cases) {
        auto doc = bindBackupSnapshot(c.doc);
        ASSERT_TRUE(doc) << c.doc;
        auto r = store->Restore(Deadline::none(), *doc);
        ASSERT_FALSE(r) << c.doc;
        EXPECT_TRUE(r.error().message.starts_with(c.wantPrefix)) << r.error().message;
        EXPECT_EQ(documentWithoutTime(), before) << c.doc;
    }
    EXPECT_EQ(count("send_rate_log"), 1);
}

// A restore must not reset the daily limits: the counters of mailboxes that come back with
// the same id and user name stay, every day's; the others go with their mailboxes.
TEST_F(BackupStoreTest, RestoreKeepsTheSendCountsOfMailboxesThatComeBack) {
    seed();  // jane (5) has sent one message today
    execSql(
        "UPDATE send_rate_log SET send_count = 7 WHERE mailbox_id = 5;"
        "INSERT INTO send_rate_log (mailbox_id, send_date, send_count) VALUES (5, CURRENT_DATE - 1, 40), (9, "
        "CURRENT_DATE, 3);"
        "INSERT INTO domains (id, name) VALUES (12, 'gone.example');"
        "INSERT INTO mailboxes (id, domain_id, username, password) VALUES (12, 12, 'gone', 'x');"
        "INSERT INTO send_rate_log (mailbox_id, send_count) VALUES (12, 2);");
    // jane comes back as she was; id 9 comes back as another user; id 12 does not come back.
    auto doc = bindBackupSnapshot(R"({"schema_version": 2,
        "domains": [{"id": 3, "name": "example.org"}, {"id": 7, "name": "example.net"}],
        "mailboxes": [{"id": 5, "domain_id": 3, "username": "jane", "password": "p"},
                      {"id": 9, "domain_id": 7, "username": "robert", "password": "p"}]})");
    ASSERT_TRUE(doc) << doc.error().message;
    ASSERT_TRUE(store->Restore(Deadline::none(), *doc));
    auto counts = pool()->exec(
        "SELECT mailbox_id || ' ' || (CURRENT_DATE - send_date) || ' ' || send_count FROM send_rate_log "
        "ORDER BY mailbox_id, send_date");
    ASSERT_TRUE(counts) << counts.error().message;
    std::vector<std::string> got;
    for (int row = 0; row < counts->rows(); ++row) got.push_back(counts->text(row, 0));
    EXPECT_EQ(got, (std::vector<std::string>{"5 1 40", "5 0 7"}));
}

TEST_F(BackupStoreTest, BindingRefusesWrongTypesAndTimes) {
    const char* bad[] = {
        "not json", "[]", R"({"schema_version": "2"})", R"({"generated_at": "yesterday"})",
        R"({"domains": {}})", R"({"domains": [{"id": "1"}]})", R"({"mailboxes": [{"active": 1}]})",
        R"({"aliases": [1]})",
    };
    for (const char* doc : bad) EXPECT_FALSE(bindBackupSnapshot(doc)) << doc;
    auto ok = bindBackupSnapshot(R"({"schema_version": 2, "generated_at": "2026-01-02T09:05:03.123Z",
                                     "domains": null, "mailboxes": [], "aliases": null})");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_TRUE(ok->domains.empty() && ok->mailboxes.empty() && ok->aliases.empty());
}

// A restore body is held to the same guards as every other JSON body: a deep nest costs
// memory before any field is looked at, and a NUL byte would be cut off by the database.
TEST(BackupBinding, RefusesDeepNestingAndNulBytesLikeEveryJsonBody) {
    std::string deep = R"({"schema_version": 2, "extra": )" + std::string(100, '[') + std::string(100, ']') + "}";
    auto nested = bindBackupSnapshot(deep);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().message, "invalid JSON: nesting too deep");

    auto nul = bindBackupSnapshot(R"({"schema_version": 2, "domains": [{"id": 1, "name": "a\u0000.example"}]})");
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message, R"(field "domains" must not contain a NUL byte)");

    std::string shallow = R"({"schema_version": 2, "extra": )" + std::string(10, '[') + std::string(10, ']') + "}";
    EXPECT_TRUE(bindBackupSnapshot(shallow));
}

// A domain and its mailbox committed while the export waits between its reads must not
// leave the mailbox without its domain in the document.
TEST_F(BackupStoreTest, ExportIsOneConsistentView) {
    seed();
    auto blocker = twql::db::Connection::open(dbUrl());
    ASSERT_TRUE(blocker) << blocker.error().message;
    ASSERT_TRUE(blocker->exec("BEGIN"));
    ASSERT_TRUE(blocker->exec("LOCK TABLE mailboxes IN ACCESS EXCLUSIVE MODE"));

    auto exported = std::async(std::launch::async, [&] { return store->Snapshot(Deadline::none()); });
    // Wait until the export is blocked on the mailboxes read (it has read the domains).
    bool waiting = false;
    for (int i = 0; i < 200 && !waiting; ++i) {
        auto r = pool()->queryRow(
            "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE '%FROM mailboxes%'");
        waiting = r && r->int64(0, 0) > 0;
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(blocker->exec("INSERT INTO domains (id, name) VALUES (20, 'late.example')"));
    ASSERT_TRUE(blocker->exec("INSERT INTO mailboxes (id, domain_id, username, password) VALUES (20, 20, 'late', 'x')"));
    ASSERT_TRUE(blocker->exec("COMMIT"));

    auto s = exported.get();
    ASSERT_TRUE(s) << s.error().message;
    std::set<int64_t> domainIds;
    for (const auto& d : s->domains) domainIds.insert(d.id);
    for (const auto& m : s->mailboxes) EXPECT_TRUE(domainIds.contains(m.domain_id)) << m.username;
    // And the document restores.
    ASSERT_TRUE(store->Restore(Deadline::none(), *s));
}
