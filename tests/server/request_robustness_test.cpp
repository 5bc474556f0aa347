// The API under trouble, through the real binary: a failing database is answered 500 with
// its error and never mistaken for "not found"; a stalled one is answered within the
// request's deadline; every changing request leaves its audit row, however long its path
// (a reconcile dry run's names it);
// bursts of domain changes share transport applies; failures nobody answers are logged.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "support/fake_tools.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

using namespace std::chrono_literals;
using nlohmann::json;
using twql::Deadline;
using twql::test::FakeTools;
using twql::test::ServerProcess;
using twql::test::TempDir;

namespace {

const httplib::Headers kAuth = {{"X-API-Key", "test-api-key"}};

class RequestRobustness : public twql::test::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (HasFatalFailure()) return;
        schemaPool();
        for (const char* tool : {"postconf", "postmap", "postfix"}) tools.add(tool);
        root.write("etc/postfix/master.cf", "smtp      inet  n       -       y       -       -       smtpd\n");
        auto env = twql::test::baseServerEnv(twql::test::freePort(), dbUrl());
        env["PATH"] = tools.dir().string() + ":/usr/bin:/bin";
        server = std::make_unique<ServerProcess>(root, env, std::string());
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(server->waitReady()) << server->stderrText();
    }
    void TearDown() override {
        server.reset();
        DatabaseTest::TearDown();
    }

    struct Answer {
        int status = -1;
        json body;
    };
    Answer call(const std::string& method, const std::string& path, const json& body = nullptr) {
        auto client = server->client();
        client->set_read_timeout(30);
        httplib::Result r = method == "GET"      ? client->Get(path, kAuth)
                            : method == "DELETE" ? client->Delete(path, kAuth)
                                                 : client->Post(path, kAuth, body.dump(), "application/json");
        if (!r) return {};
        return {r->status, json::parse(r->body, nullptr, false)};
    }
    int64_t createDomain(const std::string& name, const std::string& ip = "") {
        auto a = call("POST", "/api/v1/domains", {{"name", name}, {"outgoing_ip", ip}});
        EXPECT_EQ(a.status, 201) << a.body;
        return a.status == 201 ? a.body["id"].get<int64_t>() : 0;
    }

    TempDir root;
    FakeTools tools;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(RequestRobustness, DatabaseFailureIsNotNotFound) {
    int64_t domain = createDomain("example.org");
    auto mailbox = call("POST", "/api/v1/mailboxes", {{"domain_id", domain}, {"username", "alice"}, {"password", "pw"}});
    ASSERT_EQ(mailbox.status, 201) << mailbox.body;
    const std::string mailboxId = std::to_string(mailbox.body["id"].get<int64_t>());

    // The lookups fail in the database itself, as when it is down.
    execSql("ALTER TABLE domains RENAME TO domains_away; ALTER TABLE mailboxes RENAME TO mailboxes_away");
    struct Case {
        const char* what;
        std::string method, path;
        json body;
    } cases[] = {
        {"domain delete", "DELETE", "/api/v1/domains/" + std::to_string(domain), nullptr},
        {"mailbox create", "POST", "/api/v1/mailboxes",
         {{"domain_id", domain}, {"username", "bob"}, {"password", "pw"}}},
        {"mailbox delete", "DELETE", "/api/v1/mailboxes/" + mailboxId, nullptr},
        {"alias create", "POST", "/api/v1/aliases", {{"source", "a@example.org"}, {"destination", "b@example.net"}}},
    };
    for (const auto& c : cases) {
        auto a = call(c.method, c.path, c.body);
        EXPECT_EQ(a.status, 500) << c.what << ": " << a.body;
        EXPECT_NE(a.body.value("error", "").find("does not exist"), std::string::npos) << c.what << ": " << a.body;
    }

    // With the tables back, a missing row is still "not found".
    execSql("ALTER TABLE domains_away RENAME TO domains; ALTER TABLE mailboxes_away RENAME TO mailboxes");
    EXPECT_EQ(call("DELETE", "/api/v1/domains/999999").status, 404);
    EXPECT_EQ(call("DELETE", "/api/v1/mailboxes/999999").status, 404);
    EXPECT_EQ(call("POST", "/api/v1/aliases", {{"source", "a@nowhere.test"}, {"destination", "b@x.test"}}).status, 400);
}

TEST_F(RequestRobustness, StalledDatabaseIsAnsweredWithinTheRequestDeadline) {
    // Another session holds the table locked: every statement on it waits.
    auto holder = twql::db::Connection::open(dbUrl(), Deadline::after(10s));
    ASSERT_TRUE(holder) << holder.error().message;
    ASSERT_TRUE(holder->execScript("BEGIN; LOCK TABLE domains IN ACCESS EXCLUSIVE MODE"));

    auto started = std::chrono::steady_clock::now();
    auto a = call("GET", "/api/v1/domains");
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_LT(took, 14s);
    EXPECT_GE(took, 9s);
    holder->close();

    // The pool is usable again once the lock is gone.
    EXPECT_EQ(call("GET", "/api/v1/domains").status, 200);
}

TEST_F(RequestRobustness, EveryDatabaseCallKeepsTheRequestDeadline) {
    // A server with a pool of two: the stalled requests take it, so the setup status's
    // ping waits for a connection, and must give up at its deadline too.
    TempDir smallRoot;
    auto env = twql::test::baseServerEnv(twql::test::freePort(), dbUrl() + "?pool_max_conns=2");
    env["PATH"] = tools.dir().string() + ":/usr/bin:/bin";
    ServerProcess small(smallRoot, env, std::string());
    ASSERT_TRUE(small.start());
    ASSERT_TRUE(small.waitReady()) << small.stderrText();

    // Every table these requests read is locked by another session.
    auto holder = twql::db::Connection::open(dbUrl(), Deadline::after(10s));
    ASSERT_TRUE(holder) << holder.error().message;
    ASSERT_TRUE(holder->execScript("BEGIN; LOCK TABLE tls_certs, spam_whitelist, global_config IN ACCESS "
                                   "EXCLUSIVE MODE"));
    const char* paths[] = {"/api/v1/tls/certs", "/api/v1/antispam/whitelist", "/api/v1/config/antispam",
                           "/setup/status"};
    std::vector<std::thread> clients;
    std::vector<int> statuses(std::size(paths), -1);
    auto started = std::chrono::steady_clock::now();
    for (size_t i = 0; i < std::size(paths); ++i) {
        clients.emplace_back([&, i] {
            auto client = small.client();
            client->set_read_timeout(30);
            auto r = client->Get(paths[i], kAuth);
            statuses[i] = r ? r->status : -1;
        });
        if (i == 1) std::this_thread::sleep_for(1s);  // the first two hold the pool
    }
    for (auto& t : clients) t.join();
    auto took = std::chrono::steady_clock::now() - started;
    holder->close();
    for (size_t i = 0; i + 1 < std::size(paths); ++i) EXPECT_EQ(statuses[i], 500) << paths[i];
    EXPECT_EQ(statuses.back(), 200) << "/setup/status";
    EXPECT_LT(took, 25s);
}

TEST_F(RequestRobustness, OverlongValuesStillLeaveAnAuditRow) {
    const std::string path = "/api/v1/aliases/" + std::string(300, '7');
    EXPECT_EQ(call("DELETE", path).status, 400);
    auto logs = call("GET", "/api/v1/audit/logs");
    ASSERT_EQ(logs.status, 200);
    ASSERT_EQ(logs.body["entries"].size(), 1u) << server->stderrText();
    EXPECT_EQ(logs.body["entries"][0]["path"], path.substr(0, 255));
    EXPECT_EQ(logs.body["entries"][0]["status_code"], 400);
}

TEST_F(RequestRobustness, ReconcileDryRunLeavesAnAuditRowNamingIt) {
    const std::string path = "/api/v1/system/reconcile";
    EXPECT_EQ(call("POST", path + "?dry_run=1").status, 200);
    EXPECT_EQ(call("POST", path + "?dry_run=yes").status, 400);
    auto logs = call("GET", "/api/v1/audit/logs");
    ASSERT_EQ(logs.status, 200);
    ASSERT_EQ(logs.body["entries"].size(), 2u) << server->stderrText();
    // Newest first.
    EXPECT_EQ(logs.body["entries"][0]["path"], path);
    EXPECT_EQ(logs.body["entries"][0]["status_code"], 400);
    EXPECT_EQ(logs.body["entries"][1]["path"], path + "?dry_run=1");
    EXPECT_EQ(logs.body["entries"][1]["status_code"], 200);
    for (const auto& args : tools.calls("postfix")) EXPECT_EQ(args.back(), "check") << "only checks of the scratch copy";
}

TEST_F(RequestRobustness, ConcurrentDomainChangesShareTransportApplies) {
    // A slow map compiler: changes arriving meanwhile must wait for one later apply.
    tools.setBody("postmap", "sleep 0.5");
    constexpr int kDomains = 12;
    std::vector<std::thread> clients;
    std::vector<int> statuses(kDomains);
    for (int i = 0; i < kDomains; ++i)
        clients.emplace_back([&, i] {
            statuses[i] = call("POST", "/api/v1/domains",
                               {{"name", "d" + std::to_string(i) + ".example"}, {"outgoing_ip", "192.0.2.7"}})
                              .status;
        });
    for (auto& t : clients) t.join();
    for (int s : statuses) EXPECT_EQ(s, 201);

    // Every domain's line is in the map, however the applies interleaved.
    std::string map = root.read("etc/postfix/sender_transport");
    for (int i = 0; i < kDomains; ++i)
        EXPECT_NE(map.find("@d" + std::to_string(i) + ".example\tsmtp_192_0_2_7\n"), std::string::npos) << map;
    size_t applies = tools.calls("postmap").size();
    EXPECT_GE(applies, 1u);
    EXPECT_LE(applies, 4u) << "one postmap per request is what coalescing avoids";
}

TEST_F(RequestRobustness, FailuresNobodyAnswersAreLogged) {
    // The map cannot be written: the domain is still created, and the cause is logged.
    std::filesystem::create_directories(root.path() / "etc/postfix/sender_transport");
    createDomain("example.org", "192.0.2.7");
    std::string log;
    for (int i = 0; i < 50 && log.find("apply sender transports") == std::string::npos; ++i) {
        std::this_thread::sleep_for(20ms);
        log = server->stderrText();
    }
    EXPECT_NE(log.find("apply sender transports: write sender_transport: "), std::string::npos) << log;
}

}  // namespace
