// HTTP rules and the health report, through the real binary on a real socket.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_tools.h"
#include "support/pg_cluster.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "tool_server.h"

using nlohmann::json;
using twql::test::FakeTools;
using twql::test::ServerProcess;
using twql::test::TempDir;

namespace {

// "'sha256-…'" sources of the inline <tag> elements of the pages in web/dist, worked out
// here from the sources so the policy is checked against the pages themselves.
std::set<std::string> inlineSources(const std::string& tag) {
    // Each text between <tag> and the next </tag> is hashed with SHA-256 and base64-encoded, the
    // form a CSP hash source takes; every .html page in the source tree's web/dist is read.
    std::set<std::string> sources;
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    for (const auto& entry : std::filesystem::directory_iterator(std::string(TWQL_SOURCE_DIR) + "/web/dist")) {
        if (entry.path().extension() != ".html") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Only bare "<tag>" openings match, so tags with attributes are not counted; the search
        // resumes one past each match so every occurrence is found.
        for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
            size_t begin = at + open.size(), end = page.find(close, begin);
            std::string text = page.substr(begin, end - begin);
            unsigned char digest[SHA256_DIGEST_LENGTH];
            SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
            // 32 digest bytes encode to 44 base64 characters plus a NUL, well within 64; n
            // excludes the NUL.
            unsigned char b64[64];
            int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
            sources.insert("'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'");
        }
    }
    return sources;
}

// The policy's directives: name → its sources.
std::map<std::string, std::set<std::string>> directives(const std::string& policy) {
    // Segments split on ';': the first word is the name and the rest are its sources. A name
    // without sources gets no entry, so a trailing ';' adds nothing, and a repeated name merges
    // its sources.
    std::map<std::string, std::set<std::string>> out;
    std::istringstream in(policy);
    std::string directive;
    while (std::getline(in, directive, ';')) {
        std::istringstream words(directive);
        std::string name, word;
        words >> name;
        while (words >> word) out[name].insert(word);
    }
    return out;
}

// The four fixed headers are compared as text; the CSP is compared directive by directive as sets,
// so the order of directives and sources does not matter.
void expectSecurityHeaders(const httplib::Result& r, const std::string& what) {
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY") << what;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(r->get_header_value("Referrer-Policy"), "strict-origin-when-cross-origin") << what;
    EXPECT_EQ(r->get_header_value("Permissions-Policy"), "camera=(), microphone=(), geolocation=(), interest-cohort=()")
        << what;
    // No 'unsafe-inline': the pages' own inline script and styles are admitted by hash only.
    static const auto scripts = inlineSources("script");
    static const auto styles = inlineSources("style");
    ASSERT_EQ(scripts.size(), 5u);  // one per page
    auto withSelf = [](std::set<std::string> sources) {
        sources.insert("'self'");
        return sources;
    };
    std::map<std::string, std::set<std::string>> want{
        {"default-src", {"'self'"}},      {"script-src", withSelf(scripts)},   {"style-src", withSelf(styles)},
        {"img-src", {"'self'", "data:"}}, {"connect-src", {"'self'"}},         {"frame-ancestors", {"'none'"}},
        {"base-uri", {"'self'"}},         {"form-action", {"'self'"}},
    };
    EXPECT_EQ(directives(r->get_header_value("Content-Security-Policy")), want) << what;
    // A header sent twice would show here even when get_header_value returned the right first
    // value.
    EXPECT_EQ(r->get_header_value_count("X-Frame-Options"), 1u) << what;
}

// Sends raw bytes on a fresh loopback connection; everything the server sends back until it
// closes the connection (or 10 s pass without a byte).
std::string rawExchange(int port, const std::string& request) {
    // Bypasses the HTTP client, so a test can send a head a client would not send and read the raw
    // status line. Returns "" when connect or send fails; reading ends on close, error or the
    // receive timeout.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        timeval guard{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        // MSG_NOSIGNAL keeps a server that closes early from raising SIGPIPE in the test process.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buf[4096];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

// The shared server without a database; each test starts with no postfix or dovecot.
class NoDatabaseServer : public twql::test::ToolServerTest {
protected:
    // The server and tools are shared between tests, so a tool added by one test would otherwise
    // still be there in the next.
    void SetUp() override {
        tools->remove("postfix");
        tools->remove("dovecot");
        tools->remove("doveadm");
    }

    // *status is set only when an answer arrives; the body must be JSON.
    json health(int* status) {
        auto r = server->client()->Get("/health");
        EXPECT_TRUE(r);
        if (!r) return {};
        *status = r->status;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
        return json::parse(r->body);
    }
};

}  // namespace

// Answers from different paths: JSON, unknown route, page, redirect, wrong method and static file.
TEST_F(NoDatabaseServer, EveryAnswerCarriesTheSecurityHeaders) {
    auto c = server->client();
    expectSecurityHeaders(c->Get("/health"), "health");
    expectSecurityHeaders(c->Get("/nothing"), "404");
    expectSecurityHeaders(c->Get("/login"), "page");
    expectSecurityHeaders(c->Get("/dashboard/"), "redirect");
    expectSecurityHeaders(c->Delete("/login"), "404 by method");
    expectSecurityHeaders(c->Get("/ui/fonts/inter.css"), "static");
}

TEST_F(NoDatabaseServer, RoutingRulesSeenByClients) {
    auto c = server->client();
    auto redirect = c->Get("/dashboard/");
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->status, 301);
    // A trailing slash on a page gets a permanent redirect to the path without it.
    EXPECT_EQ(redirect->get_header_value("Location"), "/dashboard");

    auto post = c->Post("/auth/login/", "{}", "application/json");
    ASSERT_TRUE(post);
    EXPECT_TRUE(post->status == 307 || post->status == 404);  // 307 once sign-in is registered

    auto del = c->Delete("/login");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 404);
    // A wrong method gets the same plain-text 404 as an unknown route.
    EXPECT_EQ(del->body, "404 page not found");

    auto missing = c->Get("/ui/missing.png");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    // A missing static file gets 404 with an empty body, unlike the text of unknown routes.
    EXPECT_EQ(missing->body, "");

    auto css = c->Get("/ui/fonts/inter.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(css->status, 200);
    EXPECT_NE(css->body.find("@font-face"), std::string::npos);

    auto head = c->Head("/ui/fonts/inter.css");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");

    auto api = c->Post("/api/v1/nothing", "{}", "application/json");
    ASSERT_TRUE(api);
    EXPECT_EQ(api->status, 404);
}

TEST_F(NoDatabaseServer, LargeBodiesAreRefusedBeforeTheyAreRead) {
    // Sign-in takes no more than 1 MiB: the answer comes after the head alone, without
    // the 64 MB announced behind it.
    std::string answer = rawExchange(server->port(),
                                     "POST /auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                                     "Content-Length: 67108864\r\n\r\n");
    // Only the head is sent: if the server waited for the body, recv would hit the 10 s timeout
    // and answer would be empty.
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413") << answer;
    EXPECT_NE(answer.find("\r\n\r\n{\"error\":\"request body too large\"}"), std::string::npos) << answer;
    EXPECT_NE(answer.find("X-Frame-Options: DENY"), std::string::npos);

    // A small body passes the size check and reaches sign-in's own checks.
    auto small = server->client()->Post("/auth/login", R"({"username":"a"})", "application/json");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 400);
}

TEST_F(NoDatabaseServer, NulBytesInJsonStringsAreRefusedNamingTheField) {
    auto r = server->client()->Post("/auth/login", "{\"username\":\"a\\u0000\",\"password\":\"b\"}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // Sign-in answers with a generic message here, unlike the field-naming text of the domain
    // endpoint.
    EXPECT_EQ(json::parse(r->body), json({{"error", "invalid request"}}));
}

TEST_F(NoDatabaseServer, AccessLogEscapesControlCharactersFromTheRequest) {
    // %0a, %0d and %1b decode to LF, CR and ESC, and "[HTTP]" imitates the log's line prefix.
    std::string answer = rawExchange(server->port(), "GET /x%0a[HTTP]%20forged%0d%1b HTTP/1.1\r\nHost: t\r\n"
                                                     "Connection: close\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 404") << answer;
    std::vector<std::string> lines;
    // The log line may not be in stdout yet when the answer arrives: stdout is polled up to 50
    // times, 20 ms apart.
    for (int i = 0; i < 50 && lines.empty(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string out = server->stdoutText();
        for (size_t at = 0, end; at < out.size(); at = end + 1) {
            end = out.find('\n', at);
            if (end == std::string::npos) end = out.size();
            std::string line = out.substr(at, end - at);
            if (line.find("forged") != std::string::npos) lines.push_back(line);
        }
    }
    ASSERT_EQ(lines.size(), 1u) << "a line of its own was forged";
    EXPECT_TRUE(lines[0].starts_with("[HTTP] ")) << lines[0];
    // The path must appear quoted with \n, \r and \x1b escaped, so the fake prefix stays inside
    // the one real line.
    EXPECT_NE(lines[0].find(R"("/x\n[HTTP] forged\r\x1b")"), std::string::npos) << lines[0];
}

TEST_F(NoDatabaseServer, GoneStreamClientsFreeTheirSlotsWithinSeconds) {
    // Opens the installer's log stream and goes away once the answer's head is in; its status.
    auto openAndLeave = [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(server->port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string head;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            std::string get = "GET /setup/logs HTTP/1.1\r\nHost: t\r\n\r\n";
            timeval guard{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
            char buf[512];
            ssize_t n = 0;
            if (::send(fd, get.data(), get.size(), MSG_NOSIGNAL) > 0) n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) head.assign(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        return head.starts_with("HTTP/1.1 ") ? std::stoi(head.substr(9, 3)) : 0;
    };
    // Twelve readers come and go: more than there are stream slots.
    for (int i = 0; i < 12; ++i) openAndLeave();
    // A reader that comes a few seconds later gets a stream, not "too many open streams".
    auto started = std::chrono::steady_clock::now();
    int status = 0;
    // Retries every 500 ms while the answer is 503, for up to 15 s.
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds(15)) {
        status = openAndLeave();
        if (status != 503) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(status, 200);
    // The slots must come free within 12 s of the readers leaving.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
}

TEST(ConnectionCap, PerAddressCapComesFromTheEnvironmentFileAndAnswers503) {
    TempDir root;
    int port = twql::test::freePort();
    // The server starts without a reachable database; the cap does not need one.
    auto env = twql::test::baseServerEnv(port, twql::test::unreachableDatabaseUrl());
    env["PATH"] = "/usr/bin:/bin";
    ServerProcess server(root, env, std::string("HTTP_MAX_CONNECTIONS_PER_ADDRESS=2\n"));
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitReady()) << server.stderrText();
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        held.push_back(fd);
    }
    // Gives the server time to accept and count both held connections before the third arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string third = rawExchange(port, "GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
    // The third connection from the same loopback address exceeds the limit of 2.
    EXPECT_EQ(third.substr(0, 12), "HTTP/1.1 503") << third;
    EXPECT_NE(third.find("Retry-After: "), std::string::npos) << third;
    EXPECT_NE(third.find("\r\n\r\n{\"error\":\"too many connections from your address\"}"), std::string::npos) << third;
    for (int fd : held) ::close(fd);
}

TEST_F(NoDatabaseServer, HealthReportsEveryCheckWithoutDatabase) {
    int status = 0;
    json report = health(&status);
    // With the database down, the whole report is down and answered 503.
    EXPECT_EQ(status, 503);
    EXPECT_EQ(report["status"], "down");
    EXPECT_EQ(report["version"], "0.1.0");
    EXPECT_EQ(report["build"], "053");
    // Checks come in a fixed order: database, postfix, dovecot, then disk.
    ASSERT_EQ(report["checks"].size(), 4u);
    EXPECT_EQ(report["checks"][0], json::parse(R"({"name":"database","status":"down",
        "detail":"pool not initialized — setup wizard not yet completed"})"));
    EXPECT_EQ(report["checks"][1], json::parse(R"({"name":"postfix","status":"down","detail":"postfix not installed"})"));
    EXPECT_EQ(report["checks"][2], json::parse(R"({"name":"dovecot","status":"down","detail":"dovecot not installed"})"));
    EXPECT_EQ(report["checks"][3]["name"], "disk:/var/mail/vhosts");
    EXPECT_EQ(report["checks"][3]["status"], "degraded");  // no such directory under the test root
    std::vector<std::string> keys;
    // json sorts its keys, so this checks the set of top-level keys, not their order.
    for (auto& [k, v] : report.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"build", "checks", "generated_at", "status", "version"}));
}

TEST_F(NoDatabaseServer, HealthRunsTheServiceTools) {
    tools->respond("postfix", "postfix/postfix-script: the Postfix mail system is not running\n", "", 1);
    tools->add("dovecot");
    // Three lines from doveadm give "3 services up".
    tools->respond("doveadm", "auth\nimap\nlmtp\n");
    int status = 0;
    json report = health(&status);
    EXPECT_EQ(report["checks"][1]["status"], "down");
    EXPECT_EQ(report["checks"][1]["detail"], "postfix/postfix-script: the Postfix mail system is not running");
    EXPECT_EQ(report["checks"][2]["status"], "ok");
    EXPECT_EQ(report["checks"][2]["detail"], "3 services up");
    EXPECT_EQ(tools->calls("postfix"), (std::vector<std::vector<std::string>>{{"status"}}));
    EXPECT_EQ(tools->calls("doveadm"), (std::vector<std::vector<std::string>>{{"service", "status"}}));

    // With no output and exit status 2, the detail falls back to the exit status.
    tools->respond("postfix", "", "", 2);
    report = health(&status);
    EXPECT_EQ(report["checks"][1]["detail"], "exit status 2");
}

TEST_F(NoDatabaseServer, HangingToolIsStoppedAtItsLimit) {
    // Both tools would run 30 s; the server kills each at its limit and reports the signal.
    tools->setBody("postfix", "sleep 30");
    tools->add("dovecot");
    tools->setBody("doveadm", "sleep 30");
    auto started = std::chrono::steady_clock::now();
    int status = 0;
    json report = health(&status);
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(report["checks"][1]["detail"], "signal: killed");
    EXPECT_EQ(report["checks"][2]["detail"], "signal: killed");
    EXPECT_LT(elapsed, std::chrono::seconds(8));  // generous: proves the tools were stopped
}

// Uses a real PostgreSQL cluster; var/mail/vhosts exists under the root, so the disk check finds
// its directory.
TEST(DatabaseHealth, ReachableDatabaseIsOkWithLatencyAndSurvivesRestart) {
    twql::test::PgCluster cluster;
    TempDir root;
    root.write("var/mail/vhosts/.keep", "");
    int port = twql::test::freePort();
    ServerProcess server(root, twql::test::baseServerEnv(port, cluster.url()), std::string());
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitReady()) << server.stderrText();
    EXPECT_NE(server.logFile("dev.log").find("Database connected successfully"), std::string::npos);

    auto databaseCheck = [&] {
        auto r = server.client()->Get("/health");
        EXPECT_TRUE(r);
        return r ? json::parse(r->body)["checks"][0] : json();
    };
    json ok = databaseCheck();
    EXPECT_EQ(ok["status"], "ok");
    EXPECT_TRUE(ok.contains("latency"));
    EXPECT_FALSE(ok.contains("detail"));

    // With the cluster stopped, the check reports down with a detail; after restart it must be ok
    // again without restarting the server.
    cluster.stop();
    json down = databaseCheck();
    EXPECT_EQ(down["status"], "down");
    EXPECT_TRUE(down.contains("detail"));

    cluster.start();
    json again = databaseCheck();
    EXPECT_EQ(again["status"], "ok") << again.dump();
}
