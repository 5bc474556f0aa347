// The list routes page by page through the real binary: `limit` and `after` walk a list in
// its order without skipping or repeating rows that share a sort value, the last page has
// no "next", bad values are refused, and without them the whole list comes as before, also
// when it is long enough to be sent as it is read.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

using nlohmann::json;
using twql::test::ServerProcess;
using twql::test::TempDir;

namespace {

// Every request in this suite carries this key header; get() attaches it to each call.
const httplib::Headers kApiKey = {{"X-API-Key", "test-api-key"}};

class ListPagingServer : public twql::test::DatabaseTest {
protected:
    // The seed gives 2 domains, 25 mailboxes, 7 aliases with one shared source and 11 audit rows.
    // Mailbox g goes to domain 1 + g % 2 as user(g / 2), so g = 0 and g = 1 are both user0, one
    // per domain, and only user12 (g = 24) stands alone. The audit timestamps come in groups
    // sharing a second, since g / 3 is 0 for g = 1, 2 and 1 for g = 3, 4, 5.
    void SetUp() override {
        DatabaseTest::SetUp();
        // A fatal failure in the base setup ends this setup before anything uses the pool.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(schemaPool());
        auto env = twql::test::baseServerEnv(twql::test::freePort(), dbUrl());
        // PATH names a directory this suite never creates, so the server finds no outside command
        // by name.
        env["PATH"] = (root.path() / "no-tools").string();
        server = std::make_unique<ServerProcess>(root, env, std::string());
        ASSERT_TRUE(server->start());
        // On a failed start the server's stderr is printed with the failure.
        ASSERT_TRUE(server->waitReady()) << server->stderrText();
        // Two domains with the same user names: equal sort values across pages.
        execSql(
            "INSERT INTO domains (id, name) VALUES (1, 'b.example'), (2, 'a.example');"
            "INSERT INTO mailboxes (domain_id, username, password) SELECT 1 + g % 2, 'user' || (g / 2), 'x' "
            "FROM generate_series(0, 24) g;"
            "INSERT INTO aliases (domain_id, source, destination) SELECT 1, 'same@b.example', 'd' || g "
            "FROM generate_series(1, 7) g;"
            "INSERT INTO audit_logs (actor, method, path, status_code, ip, timestamp) SELECT 'admin', 'POST', "
            "'/api/v1/domains', 201, '127.0.0.1', TIMESTAMP '2026-01-01 10:00:00' + (g / 3) * INTERVAL '1 second' "
            "FROM generate_series(1, 11) g;");
    }
    void TearDown() override {
        // The server process goes first, while the database it uses still exists.
        server.reset();
        DatabaseTest::TearDown();
    }
    std::pair<int, std::string> get(const std::string& path) {
        // A missing response, such as a refused connection, comes back as status -1 with an empty
        // body.
        auto r = server->client()->Get(path, kApiKey);
        if (!r) return {-1, ""};
        return {r->status, r->body};
    }
    // Every page of `route` with `limit`, their records joined; the count of pages.
    json walk(const std::string& route, const std::string& member, int limit, int& pages) {
        // Follows each page's "next" value as the following request's after, joining records in
        // the order received. pages ends as the number of pages fetched, the last included, and
        // the loop stops after 99 requests if a cursor never ends. Example: 25 mailboxes at limit
        // 4 give pages of 4, 4, 4, 4, 4, 4 and 1, so pages is 7.
        json all = json::array();
        std::string after;
        for (pages = 1; pages < 100; ++pages) {
            std::string path = fmt::format("{}?limit={}", route, limit);
            // The first request has no after; later ones pass the cursor unescaped, exactly as the
            // server gave it.
            if (!after.empty()) path += "&after=" + after;
            auto [status, body] = get(path);
            EXPECT_EQ(status, 200) << path << " " << body;
            json page = json::parse(body, nullptr, false);
            // A body that is not JSON parses to a discarded value rather than throwing; the status
            // failure is already recorded, so the walk stops with what it has.
            if (!page.is_object()) return all;
            EXPECT_LE(page[member].size(), static_cast<size_t>(limit));
            for (auto& r : page[member]) all.push_back(r);
            if (!page.contains("next")) break;
            // A page that offers a next value must be full, so only the final page may hold fewer
            // than limit records.
            EXPECT_EQ(page[member].size(), static_cast<size_t>(limit)) << "only the last page is short";
            after = page["next"].get<std::string>();
        }
        return all;
    }
    std::vector<int64_t> ids(const json& records) {
        std::vector<int64_t> out;
        // The id of each record, in the order given.
        for (const auto& r : records) out.push_back(r["id"].get<int64_t>());
        return out;
    }
    std::vector<int64_t> idsOf(const std::string& sql) {
        auto r = pool()->exec(sql);
        EXPECT_TRUE(r) << r.error().message;
        std::vector<int64_t> out;
        // On a failed query the loop is skipped and the list comes back empty, after the failure
        // is recorded.
        for (int i = 0; r && i < r->rows(); ++i) out.push_back(r->int64(i, 0));
        return out;
    }

    TempDir root;
    // Declared after root, so it is destroyed first and the process stops before its directory
    // goes.
    std::unique_ptr<ServerProcess> server;
};

}  // namespace

TEST_F(ListPagingServer, PagesWalkEachListInItsOrder) {
    struct Case {
        std::string route, member, order;
        int limit, pages;
    } cases[] = {
        {"/api/v1/mailboxes", "mailboxes", "SELECT id FROM mailboxes ORDER BY username, id", 4, 7},
        {"/api/v1/mailboxes", "mailboxes", "SELECT id FROM mailboxes ORDER BY username, id", 25, 1},
        {"/api/v1/domains", "domains", "SELECT id FROM domains ORDER BY name, id", 1, 2},
        {"/api/v1/aliases", "aliases", "SELECT id FROM aliases ORDER BY source, id", 3, 3},
        {"/api/v1/audit/logs", "entries", "SELECT id FROM audit_logs ORDER BY timestamp DESC, id DESC", 2, 6},
    };
    // Expected page counts follow from the seed: 25 mailboxes at limit 25 fit one page that has no
    // next, 7 aliases at limit 3 give 3, 3 and 1, and 11 audit rows at limit 2 give five full
    // pages and one of 1. Audit order is newest first, with equal times broken by descending id.
    for (const auto& c : cases) {
        int pages = 0;
        json walked = walk(c.route, c.member, c.limit, pages);
        EXPECT_EQ(ids(walked), idsOf(c.order)) << c.route << " limit " << c.limit;
        EXPECT_EQ(pages, c.pages) << c.route << " limit " << c.limit;
        if (c.member == "entries") continue;  // the trail is never answered whole
        auto [status, body] = get(c.route);
        ASSERT_EQ(status, 200);
        json whole = json::parse(body);
        // Comparing the whole answer to the walked records wrapped in the one member also proves
        // that a list without limit carries no next.
        EXPECT_EQ(whole, (json{{c.member, walked}})) << "the pages hold the whole list's records";
    }
}

TEST_F(ListPagingServer, BadLimitsAndCursorsAreRefused) {
    const std::string badLimit = R"({"error":"limit must be a whole number from 1 to 1000"})";
    const std::string badCursor = R"({"error":"after must be the next value of an earlier page"})";
    struct Case {
        std::string path, body;
    } cases[] = {
        {"/api/v1/mailboxes?limit=0", badLimit},
        {"/api/v1/mailboxes?limit=1001", badLimit},
        {"/api/v1/domains?limit=ten", badLimit},
        {"/api/v1/aliases?limit=", badLimit},
        {"/api/v1/aliases?limit=5x", badLimit},
        {"/api/v1/mailboxes?after=not-a-cursor", badCursor},
        {"/api/v1/mailboxes?limit=2&after=", badCursor},
        {"/api/v1/domains?after=eyJhIjoxfQ", badCursor},  // {"a":1}
        {"/api/v1/audit/logs?after=WzEsIjEyIl0", badCursor},  // [1,"12"]: not a time
    };
    // Each bad value must give exactly 400 and the matching error body; the pair compares both at
    // once.
    for (const auto& c : cases) EXPECT_EQ(get(c.path), std::make_pair(400, c.body)) << c.path;
    // The trail's limit stays as forgiving as it always was.
    auto [status, body] = get("/api/v1/audit/logs?limit=abc");
    // A limit that is not a number is ignored here: all 11 seeded entries come back in one answer
    // with no next.
    EXPECT_EQ(status, 200);
    EXPECT_EQ(json::parse(body)["entries"].size(), 11u);
    EXPECT_FALSE(json::parse(body).contains("next"));
}

TEST_F(ListPagingServer, ALongWholeListIsSentAsItIsRead) {
    // Adds 9000 domains with ids 3 to 9002. lpad makes names d00001.example to d09000.example, so
    // text order equals number order and all of them sort after b.example.
    execSql(
        "INSERT INTO domains (id, name) SELECT 2 + g, 'd' || lpad(g::text, 5, '0') || '.example' "
        "FROM generate_series(1, 9000) g");
    auto [status, body] = get("/api/v1/domains");
    ASSERT_EQ(status, 200);
    json whole = json::parse(body, nullptr, false);
    ASSERT_TRUE(whole.is_object()) << body.substr(0, 200);
    // The expected order is a.example (id 2), b.example (id 1), then ids 3 to 9002.
    EXPECT_EQ(ids(whole["domains"]), idsOf("SELECT id FROM domains ORDER BY name, id"));
    // Only the member key is present, because a whole list has no next.
    EXPECT_EQ(whole.size(), 1u);
    const std::string head = R"({"domains":[{"id":2,"name":"a.example","active":true,"outgoing_ip":"",)";
    // The first bytes must match the usual record layout, field order included, so the answer sent
    // while it is read is checked byte for byte at its start.
    EXPECT_EQ(body.substr(0, head.size()), head);
}
