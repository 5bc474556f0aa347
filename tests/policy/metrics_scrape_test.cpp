// GET /metrics of the real binary: behind the API key, every family in the text format,
// and the figures that requests move — policy answers by rule, failed sign-ins, HTTP
// answers by route — between two scrapes.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "policy_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

using twql::test::PolicyClient;
using twql::test::rcptRequest;
using twql::test::ServerProcess;
using twql::test::TempDir;

namespace {

// One parsed scrape. Samples are keyed by the exact text of name and labels, so the label order in
// a lookup must match the server's output.
struct Scrape {
    std::map<std::string, std::string> types;    // family -> its TYPE
    std::map<std::string, double> samples;       // "name{labels}" as written -> value
    // A series not yet written reads as 0, so a counter first seen after the requests still gives
    // the right difference.
    double at(const std::string& series) const {
        auto it = samples.find(series);
        return it == samples.end() ? 0 : it->second;
    }
};

// Parses the exposition; a line of any other form fails the test.
Scrape parse(const std::string& text) {
    // Groups: 1 is the series with its optional label braces, 3 is the value.
    static const std::regex sample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*(\{[^}]*\})?) (\S+))");
    // Only these three types are accepted. A TYPE line with any other type matches neither pattern
    // and fails the HELP check below.
    static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram))");
    Scrape out;
    std::istringstream lines(text);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, type))
            out.types[m[1]] = m[2];
        else if (std::regex_match(line, m, sample))
            out.samples[m[1]] = std::stod(m[3]);
        else
            EXPECT_TRUE(line.starts_with("# HELP ")) << "not an exposition line: " << line;
    }
    return out;
}

Scrape scrape(const ServerProcess& server) {
    auto r = server.client()->Get("/metrics", {{"X-API-Key", "test-api-key"}});
    EXPECT_TRUE(r);
    // A failed request yields an empty scrape, whose every series reads 0.
    if (!r) return {};
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return parse(r->body);
}

class MetricsScrape : public twql::test::DatabaseTest {};

TEST_F(MetricsScrape, FamiliesAndTheFiguresRequestsMove) {
    schemaPool();
    // The domain is inactive, so its one mailbox, cid, is answered as suspended.
    execSql(R"SQL(
        INSERT INTO domains (name, active) VALUES ('example.org', false);
        INSERT INTO mailboxes (domain_id, username, password) SELECT id, 'cid', 'x' FROM domains;
    )SQL");
    TempDir root;
    // The resident set comes from the kernel's statm of the process, under the host root.
    std::filesystem::create_directories(root.path() / "proc/self");
    // The second statm field is the resident page count, 300 here, which the check below
    // multiplies by the page size.
    std::ofstream(root.path() / "proc/self/statm") << "5000 300 100 10 0 200 0\n";

    int policyPort = twql::test::freePort();
    auto env = twql::test::baseServerEnv(twql::test::freePort(), dbUrl());
    env["TWQL_POLICY_ADDR"] = "127.0.0.1:" + std::to_string(policyPort);
    ServerProcess server(root, env, std::string("# test\n"));
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitReady()) << server.stderrText();

    // This unauthenticated scrape is the GET /metrics 4xx counted at the end.
    auto refused = server.client()->Get("/metrics");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    Scrape before = scrape(server);
    for (const auto& [family, type] : std::map<std::string, std::string>{
             {"twql_policy_decisions_total", "counter"},
             {"twql_policy_answer_seconds", "histogram"},
             {"twql_policy_database_errors_total", "counter"},
             {"twql_policy_deadline_dunno_total", "counter"},
             {"twql_signin_failures_total", "counter"},
             {"twql_signin_lockouts_total", "counter"},
             {"twql_reconcile_runs_total", "counter"},
             {"twql_reconcile_duration_seconds", "histogram"},
             {"twql_http_responses_total", "counter"},
             {"twql_open_connections", "gauge"},
             {"process_resident_memory_bytes", "gauge"},
             {"process_start_time_seconds", "gauge"},
         })
        EXPECT_EQ(before.types[family], type) << family;
    EXPECT_EQ(before.at("process_resident_memory_bytes"), 300.0 * static_cast<double>(::sysconf(_SC_PAGESIZE)));
    EXPECT_GT(before.at("process_start_time_seconds"), 1.7e9);
    // The +Inf bucket holds every observation, so it must equal the histogram's count.
    EXPECT_EQ(before.at(R"(twql_policy_answer_seconds_bucket{le="+Inf"})"), before.at("twql_policy_answer_seconds_count"));

    const std::string notJudged = R"(twql_policy_decisions_total{action="DUNNO",rule="not_judged"})";
    const std::string suspended = R"(twql_policy_decisions_total{action="REJECT",rule="suspended"})";
    {
        PolicyClient client(policyPort);
        // A request with no sender is answered DUNNO under the not_judged rule.
        EXPECT_EQ(client.ask({{"request", "smtpd_access_policy"}}), "DUNNO");
        EXPECT_EQ(client.ask(rcptRequest("cid@example.org", "m1")), "REJECT Account suspended");
        Scrape during = scrape(server);
        // Counted while the client is still in scope; it is closed at the end of this block.
        EXPECT_EQ(during.at(R"(twql_open_connections{listener="policy"})"), 1);
        EXPECT_GE(during.at(R"(twql_open_connections{listener="http"})"), 1);
    }
    // A wrong password adds one sign-in failure and one 4xx response on the login route.
    auto login = server.client()->Post("/auth/login", R"({"username":"admin","password":"wrong"})", "application/json");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 401);

    Scrape after = scrape(server);
    EXPECT_EQ(after.at(notJudged) - before.at(notJudged), 1);
    EXPECT_EQ(after.at(suspended) - before.at(suspended), 1);
    // Both policy answers above were timed, one each.
    EXPECT_EQ(after.at("twql_policy_answer_seconds_count") - before.at("twql_policy_answer_seconds_count"), 2);
    EXPECT_EQ(after.at("twql_signin_failures_total") - before.at("twql_signin_failures_total"), 1);
    // An absolute value, not a difference: the server is new, and this is its only login.
    EXPECT_EQ(after.at(R"(twql_http_responses_total{method="POST",route="/auth/login",code="4xx"})"), 1);
    // The first scrape and the one made while the policy client was connected.
    EXPECT_EQ(after.at(R"(twql_http_responses_total{method="GET",route="/metrics",code="2xx"})"), 2);
    EXPECT_EQ(after.at(R"(twql_http_responses_total{method="GET",route="/metrics",code="4xx"})"), 1);
}

}  // namespace
