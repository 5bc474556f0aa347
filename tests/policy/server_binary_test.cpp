// The policy server and the send-rate endpoints inside the real binary: started at every
// start-up (with or without a database), the listen failure that leaves HTTP serving,
// and the two endpoints' answers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "policy_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

using nlohmann::json;
using twql::test::PolicyClient;
using twql::test::rcptRequest;
using twql::test::ServerProcess;
using twql::test::TempDir;

namespace {

// Substring test used on log text.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Status 0 and a null body stand for a request that got no HTTP response at all.
struct Answer {
    int status = 0;
    json body;
};

// Every call carries the test API key, and POST sends an empty JSON body. The body is parsed
// without exceptions, so a non-JSON body becomes a discarded value that compares unequal to any
// expected object.
Answer call(const ServerProcess& server, const std::string& method, const std::string& path) {
    httplib::Headers headers = {{"X-API-Key", "test-api-key"}};
    auto client = server.client();
    auto r = method == "GET" ? client->Get(path, headers) : client->Post(path, headers, "", "application/json");
    EXPECT_TRUE(r) << method << " " << path;
    if (!r) return {};
    return {r->status, json::parse(r->body, nullptr, false)};
}

// A server on free HTTP and policy ports; returns the policy port through `policyPort`.
std::unique_ptr<ServerProcess> startServer(const TempDir& root, const std::string& databaseUrl, int* policyPort) {
    *policyPort = twql::test::freePort();
    auto env = twql::test::baseServerEnv(twql::test::freePort(), databaseUrl);
    // Moves the binary's policy listener to the chosen loopback port.
    env["TWQL_POLICY_ADDR"] = "127.0.0.1:" + std::to_string(*policyPort);
    auto server = std::make_unique<ServerProcess>(root, env, std::string("# test\n"));
    // Expectations rather than assertions: the server is returned even if it did not start, and
    // the caller's later checks fail with the log or stderr text in the message.
    EXPECT_TRUE(server->start());
    EXPECT_TRUE(server->waitReady()) << server->stderrText();
    return server;
}

// The unreachable database URL makes the binary start without a database. Its policy listener must
// still open and answer DUNNO to both a full request and a request carrying only the request
// attribute.
TEST(PolicyInBinary, StartedWithoutDatabaseItListensAndAnswersDunno) {
    TempDir root;
    int policyPort = 0;
    auto server = startServer(root, twql::test::unreachableDatabaseUrl(), &policyPort);
    std::string listening = "Policy daemon listening on 127.0.0.1:" + std::to_string(policyPort) + "\n";
    // The "] " prefix ties the match to the start of a message after its bracketed log prefix, not
    // to text inside another message.
    EXPECT_TRUE(contains(server->logFile("server.log"), "] " + listening)) << server->logFile("server.log");
    // Written once the listener is open: before the HTTP line, after the database lines.
    std::string log = server->logFile("server.log");
    // If the first line is missing, find returns npos, the largest size_t, and the comparison
    // fails.
    EXPECT_LT(log.find("Database not available"), log.find(listening));
    EXPECT_LT(log.find(listening), log.find("HTTP server starting on"));

    PolicyClient client(policyPort);
    EXPECT_EQ(client.ask(rcptRequest("someone@example.com", "m1")), "DUNNO");
    EXPECT_EQ(client.ask({{"request", "smtpd_access_policy"}}), "DUNNO");

    // The send-rate endpoints: 503 without a database, the id checked first.
    Answer status = call(*server, "GET", "/api/v1/policyd/status");
    EXPECT_EQ(status.status, 503);
    EXPECT_EQ(status.body, json({{"error", "database not available"}}));
    // 7 is a well-formed id, so this reset gets past the id check and reaches the database check.
    Answer reset = call(*server, "POST", "/api/v1/policyd/reset/7");
    EXPECT_EQ(reset.status, 503);
    EXPECT_EQ(reset.body, json({{"error", "database not available"}}));
    Answer badId = call(*server, "POST", "/api/v1/policyd/reset/x");
    EXPECT_EQ(badId.status, 400);
    EXPECT_EQ(badId.body, json({{"error", "invalid id"}}));
}

// A listener that the test holds on a kernel-chosen loopback port makes the binary's policy bind
// fail; the server must still become ready and serve HTTP.
TEST(PolicyInBinary, PortInUseIsLoggedAndHttpServesOn) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // addr has port 0, so the kernel chooses a port, and getsockname reads it back.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening, not just bound, keeps the port in use until fd is closed at the end of the test.
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    TempDir root;
    auto env = twql::test::baseServerEnv(twql::test::freePort(), twql::test::unreachableDatabaseUrl());
    env["TWQL_POLICY_ADDR"] = taken;
    ServerProcess server(root, env, std::string("# test\n"));
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitReady()) << server.stderrText();
    auto health = server.client()->Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 503);  // down without a database, but serving
    std::string log = server.logFile("server.log");
    // The exact error line pins the address, which appears in both the outer and the inner
    // message, and the bind reason.
    EXPECT_TRUE(contains(log, "] ERROR: policyd: policyd listen " + taken + ": listen tcp " + taken +
                                  ": bind: address already in use\n"))
        << log;
    // No success line may appear after the failure.
    EXPECT_FALSE(contains(log, "Policy daemon listening"));
    ::close(fd);
}

class SendRateEndpoints : public twql::test::DatabaseTest {};

// ann has 5 sends today and 40 yesterday, ben has 12 today, and cid, inactive in another domain,
// has none. The status list must show only today's rows, highest count first, and a reset must
// clear only today's row.
TEST_F(SendRateEndpoints, ListTodayHighestFirstAndResetOnlyToday) {
    schemaPool();
    execSql(R"SQL(
        INSERT INTO domains (name) VALUES ('example.com'), ('example.org');
        INSERT INTO mailboxes (domain_id, username, password)
            SELECT d.id, u.name, 'x' FROM domains d, (VALUES ('ann'), ('ben')) AS u(name) WHERE d.name = 'example.com';
        INSERT INTO mailboxes (domain_id, username, password, active)
            SELECT id, 'cid', 'x', false FROM domains WHERE name = 'example.org';
        INSERT INTO send_rate_log SELECT id, CURRENT_DATE, 5 FROM mailboxes WHERE username = 'ann';
        INSERT INTO send_rate_log SELECT id, CURRENT_DATE, 12 FROM mailboxes WHERE username = 'ben';
        INSERT INTO send_rate_log SELECT id, CURRENT_DATE - 1, 40 FROM mailboxes WHERE username = 'ann';
    )SQL");
    // Ordered by username, so rows 0, 1 and 2 are ann, ben and cid. The date is taken from the
    // database's own CURRENT_DATE so that it matches the rows inserted above.
    auto ids = pool()->exec("SELECT username, id, to_char(CURRENT_DATE, 'YYYY-MM-DD') FROM mailboxes ORDER BY username");
    ASSERT_TRUE(ids && ids->rows() == 3);
    int64_t ann = ids->int64(0, 1);
    int64_t ben = ids->int64(1, 1);
    int64_t cid = ids->int64(2, 1);
    std::string today = ids->text(0, 2) + "T00:00:00Z";

    TempDir root;
    int policyPort = 0;
    auto server = startServer(root, dbUrl(), &policyPort);

    Answer listed = call(*server, "GET", "/api/v1/policyd/status");
    EXPECT_EQ(listed.status, 200);
    // The expected text is parsed and dumped so that its whitespace does not matter, and {{ and }}
    // are literal braces for fmt. Array order, ben (12) before ann (5), is part of the comparison.
    EXPECT_EQ(listed.body.dump(),
              json::parse(fmt::format(R"({{"rate_logs":[
                  {{"mailbox_id":{},"address":"ben@example.com","send_date":"{}","send_count":12}},
                  {{"mailbox_id":{},"address":"ann@example.com","send_date":"{}","send_count":5}}]}})",
                                      ben, today, ann, today))
                  .dump());

    // The policy server of the binary counts into the same table.
    PolicyClient client(policyPort);
    // cid's suspension is read from the database the test seeded.
    EXPECT_EQ(client.ask(rcptRequest("cid@example.org", "m")), "REJECT Account suspended");

    Answer reset = call(*server, "POST", "/api/v1/policyd/reset/" + std::to_string(ann));
    EXPECT_EQ(reset.status, 200);
    EXPECT_EQ(reset.body, json({{"message", "send count reset"}}));
    // Resetting a mailbox with no row for today still answers 200 with the same message.
    Answer notSent = call(*server, "POST", "/api/v1/policyd/reset/" + std::to_string(cid));
    EXPECT_EQ(notSent.status, 200);
    EXPECT_EQ(notSent.body, json({{"message", "send count reset"}}));
    EXPECT_EQ(call(*server, "POST", "/api/v1/policyd/reset/abc").status, 400);

    // After the reset only ben's row is listed for today, while ann's row from yesterday keeps its
    // 40.
    listed = call(*server, "GET", "/api/v1/policyd/status");
    ASSERT_EQ(listed.body["rate_logs"].size(), 1u) << listed.body.dump();
    EXPECT_EQ(listed.body["rate_logs"][0]["mailbox_id"], ben);
    auto yesterday = pool()->exec(fmt::format(
        "SELECT send_count FROM send_rate_log WHERE mailbox_id = {} AND send_date = CURRENT_DATE - 1", ann));
    ASSERT_TRUE(yesterday && yesterday->rows() == 1);
    EXPECT_EQ(yesterday->int64(0, 0), 40);

    // With no rows at all the list is an empty array, not a missing key or null.
    execSql("DELETE FROM send_rate_log");
    listed = call(*server, "GET", "/api/v1/policyd/status");
    EXPECT_EQ(listed.body.dump(), R"({"rate_logs":[]})");
}

// Suspending through the API is what the policy server of the same binary answers next.
TEST_F(SendRateEndpoints, SuspendedMailboxOrDomainIsRefusedAndResumedOneSendsAgain) {
    schemaPool();
    execSql(R"SQL(
        INSERT INTO domains (name) VALUES ('example.com');
        INSERT INTO mailboxes (domain_id, username, password) SELECT id, 'ann', 'x' FROM domains;
    )SQL");
    auto ids = pool()->exec("SELECT m.id, d.id FROM mailboxes m JOIN domains d ON d.id = m.domain_id");
    ASSERT_TRUE(ids && ids->rows() == 1);
    // The first column is the mailbox id and the second the domain id from the join; both are used
    // in the resource paths.
    const std::string mailbox = "/api/v1/mailboxes/" + ids->text(0, 0);
    const std::string domain = "/api/v1/domains/" + ids->text(0, 1);

    TempDir root;
    int policyPort = 0;
    auto server = startServer(root, dbUrl(), &policyPort);
    // An ASSERT inside a lambda returns only from the lambda, so a missing response fails the test
    // but the steps after it still run.
    auto patch = [&](const std::string& path, const std::string& body) {
        auto r = server->client()->Patch(path, {{"X-API-Key", "test-api-key"}}, body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << path << " " << body << ": " << r->body;
    };
    int message = 0;
    // Each verdict opens a fresh connection and uses a new instance (m1, m2, …), so no recipient
    // tally carries over from one message to the next.
    auto verdict = [&] {
        PolicyClient client(policyPort);
        return client.ask(rcptRequest("ann@example.com", "m" + std::to_string(++message)));
    };

    EXPECT_EQ(verdict(), "DUNNO");
    patch(mailbox, R"({"active":false})");
    // The very next request already sees the change made through the API.
    EXPECT_EQ(verdict(), "REJECT Account suspended");
    patch(mailbox, R"({"active":true})");
    EXPECT_EQ(verdict(), "DUNNO");
    patch(domain, R"({"active":false})");
    // Suspending the domain alone rejects its mailbox in the same way.
    EXPECT_EQ(verdict(), "REJECT Account suspended");
    patch(domain, R"({"active":true})");
    EXPECT_EQ(verdict(), "DUNNO");
}

}  // namespace
