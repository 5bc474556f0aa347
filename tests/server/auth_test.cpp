// Sign-in, token check and the /api/v1 authentication rules, through the real binary.
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/bcrypt.h"
#include "auth/token.h"
#include "db/schema.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

using nlohmann::json;
using twql::test::ServerProcess;
using twql::test::TempDir;

namespace {

// The only account the server is started with; the password is hashed in SetUp and handed over as
// ADMIN_HASH, so it is never given to the server in plain text.
constexpr const char* kAdmin = "admin";
constexpr const char* kPassword = "correct horse battery";

class AuthServer : public twql::test::DatabaseTest {
protected:
    // Each test gets its own server process on a free port, pointed at the test database and
    // knowing exactly one admin account.
    void SetUp() override {
        // The base class must set up the database first, because dbUrl() is read a few lines below
        // when building the server environment.
        DatabaseTest::SetUp();
        schemaPool();
        // The hash is computed in the test process; if hashing fails the assert stops SetUp before
        // any server is started.
        auto hash = twql::auth::hashPassword(kPassword);
        ASSERT_TRUE(hash);
        int port = twql::test::freePort();
        auto env = twql::test::baseServerEnv(port, dbUrl());
        env["ADMIN_USER"] = kAdmin;
        env["ADMIN_HASH"] = *hash;
        server = std::make_unique<ServerProcess>(root, env, std::string());
        ASSERT_TRUE(server->start());
        // On a failed start the server's stderr is printed, which is usually the only clue to why
        // it did not come up.
        ASSERT_TRUE(server->waitReady()) << server->stderrText();
        // The same secret as the server, so tests can forge tokens it must refuse or accept.
        twql::auth::SetJWTSecret(twql::test::kTestJwtSecret);
    }
    // The server is destroyed first, before the base class tears down the database that server was
    // pointed at.
    void TearDown() override {
        server.reset();
        DatabaseTest::TearDown();
    }

    // Posts a JSON sign-in body and returns the raw result, so callers can check the status and
    // headers of refused attempts too.
    httplib::Result login(const std::string& user, const std::string& password) {
        json body{{"username", user}, {"password", password}};
        return server->client()->Post("/auth/login", body.dump(), "application/json");
    }

    // Uses EXPECT rather than ASSERT so it can return a value; a failed sign-in yields an empty
    // token, and the test that called it then fails on its own checks.
    std::string token() {
        auto r = login(kAdmin, kPassword);
        EXPECT_TRUE(r && r->status == 200);
        return r ? json::parse(r->body)["token"].get<std::string>() : std::string();
    }

    // Returns -1 when no response arrived at all, which keeps a transport failure apart from any
    // HTTP status; the body is copied only when a pointer is given.
    int get(const std::string& path, const httplib::Headers& headers, std::string* body = nullptr) {
        auto r = server->client()->Get(path, headers);
        if (!r) return -1;
        if (body) *body = r->body;
        return r->status;
    }

    // Counts audit rows directly in the database, bypassing the API; -1 means the query itself
    // failed.
    int auditRows() {
        auto r = pool()->queryRow("SELECT count(*) FROM audit_logs");
        return r ? static_cast<int>(r->int64(0, 0)) : -1;
    }

    TempDir root;
    std::unique_ptr<ServerProcess> server;
};

}  // namespace

// Each refusal must return the exact JSON error body, not just the status: a wrong password and a
// user name differing only in case ("Admin") both give 401, while a missing field, an empty user
// name or truncated JSON give 400.
TEST_F(AuthServer, SignInAnswers) {
    struct Case {
        std::string body;
        int status;
        std::string error;
    } cases[] = {
        {R"({"username":"admin","password":"wrong"})", 401, "invalid credentials"},
        {R"({"username":"Admin","password":"correct horse battery"})", 401, "invalid credentials"},
        {R"({"username":"admin"})", 400, "invalid request"},
        {R"({"username":"","password":"x"})", 400, "invalid request"},
        {R"({"username":"admin","password":)", 400, "invalid request"},
    };
    for (const auto& c : cases) {
        auto r = server->client()->Post("/auth/login", c.body, "application/json");
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->status, c.status) << c.body;
        EXPECT_EQ(json::parse(r->body), json({{"error", c.error}})) << c.body;
    }
    // The successful sign-in is checked last, and its token is validated locally with the shared
    // secret, proving the server signed it and put the user name in its claims.
    auto ok = login(kAdmin, kPassword);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    auto claims = twql::auth::ValidateToken(json::parse(ok->body)["token"].get<std::string>());
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->Username, kAdmin);
}

// Failures alternate between "nobody" and "admin", so reaching the lock after ten proves attempts
// are counted per client address, not per user name.
TEST_F(AuthServer, TenFailedSignInsLockTheAddressAndLogOnce) {
    for (int i = 0; i < 10; ++i) {
        auto r = login(i % 2 ? kAdmin : "nobody", "wrong");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 401) << i;
    }
    // Once locked, even the correct password is refused with 429; the address stays locked
    // regardless of credentials.
    for (const char* password : {"wrong", kPassword}) {
        auto r = login(kAdmin, password);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 429);
        // A missing Retry-After header makes atoi return 0, which fails the lower bound below.
        int wait = std::atoi(r->get_header_value("Retry-After").c_str());
        EXPECT_GT(wait, 800);  // the window is 15 minutes from the first failure
        EXPECT_LE(wait, 900);
        EXPECT_EQ(json::parse(r->body), json({{"error", "too many failed sign-ins, try again later"}}));
        // The lock answer must still carry the usual security headers.
        EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
    }
    std::string err = server->stderrText();
    const std::string line = "SECURITY: sign-in locked for 127.0.0.1 after 10 failed attempts within 15 minutes";
    // Both refused attempts came after the lock, yet the security line must appear exactly once:
    // the second search starts just past the first match and must find nothing.
    auto first = err.find(line);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(line, first + 1), std::string::npos) << err;
}

// /auth/verify accepts a token with the "Bearer " prefix or bare, but not an API key, and the
// prefix is case-sensitive: "bearer " makes the whole header unreadable as a token.
TEST_F(AuthServer, VerifyChecksTokensOnly) {
    std::string t = token();
    std::string body;
    EXPECT_EQ(get("/auth/verify", {{"Authorization", "Bearer " + t}}, &body), 200);
    EXPECT_EQ(json::parse(body), json({{"ok", true}}));
    EXPECT_EQ(get("/auth/verify", {{"Authorization", t}}), 200);
    EXPECT_EQ(get("/auth/verify", {{"X-API-Key", "test-api-key"}}, &body), 401);
    EXPECT_EQ(json::parse(body), json({{"error", "missing token"}}));
    EXPECT_EQ(get("/auth/verify", {{"Authorization", "bearer " + t}}, &body), 401);
    EXPECT_EQ(json::parse(body), json({{"error", "invalid token"}}));
}

TEST_F(AuthServer, ApiGroupAdmitsKeyOrTokenAndNothingElse) {
    std::string t = token();
    // Issued a day in the past, which this test relies on being beyond the token lifetime, so it
    // must be refused as expired.
    auto expired = twql::auth::GenerateToken(kAdmin, std::chrono::system_clock::now() - std::chrono::hours(24));
    ASSERT_TRUE(expired);
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"nothing", {}, 401},
        {"api key", {{"X-API-Key", "test-api-key"}}, 200},
        {"wrong api key", {{"X-API-Key", "test-api-key-x"}}, 401},
        {"bearer token", {{"Authorization", "Bearer " + t}}, 200},
        {"bare token", {{"Authorization", t}}, 200},
        {"lower-case bearer", {{"Authorization", "bearer " + t}}, 401},
        {"wrong key, valid token", {{"X-API-Key", "nope"}, {"Authorization", "Bearer " + t}}, 200},
        {"expired token", {{"Authorization", "Bearer " + *expired}}, 401},
        {"forwarded header alone", {{"X-Forwarded-For", "127.0.0.1"}}, 401},
    };
    for (const auto& c : cases) {
        std::string body;
        EXPECT_EQ(get("/api/v1/audit/logs", c.headers, &body), c.status) << c.name;
        if (c.status == 401) {
            EXPECT_EQ(json::parse(body), json({{"error", "unauthorized"}})) << c.name;
        }
    }
    EXPECT_EQ(auditRows(), 0);  // neither refusals nor GETs are recorded
}

// Sign-out revokes the presented token on the server until it would expire: the page's
// forgetting it is not enough, a copy of it must stop working too. Other tokens stay good.
TEST_F(AuthServer, SignOutRevokesThePresentedTokenOnly) {
    // Issued seconds apart, so the two differ.
    const std::string signedOut = token();
    const std::string other =
        twql::auth::GenerateToken(kAdmin, std::chrono::system_clock::now() - std::chrono::seconds(5)).value_or("");
    // value_or("") means a failed GenerateToken gives an empty string, which also differs from
    // signedOut and is then caught by the final request.
    ASSERT_NE(signedOut, other);
    // Posts with an empty body and empty content type; only the headers matter to /auth/logout.
    auto logout = [&](const httplib::Headers& headers) {
        auto r = server->client()->Post("/auth/logout", headers, "", "");
        return r ? std::pair<int, std::string>{r->status, r->body} : std::pair<int, std::string>{-1, ""};
    };
    EXPECT_EQ(logout({}), (std::pair<int, std::string>{401, R"({"error":"missing token"})"}));
    EXPECT_EQ(logout({{"Authorization", "Bearer not.a.token"}}),
              (std::pair<int, std::string>{401, R"({"error":"invalid token"})"}));
    // Confirms the token works before sign-out, so the later 401 can only come from the
    // revocation.
    ASSERT_EQ(get("/auth/verify", {{"Authorization", "Bearer " + signedOut}}), 200);

    EXPECT_EQ(logout({{"Authorization", "Bearer " + signedOut}}),
              (std::pair<int, std::string>{200, R"({"message":"signed out"})"}));
    std::string body;
    EXPECT_EQ(get("/auth/verify", {{"Authorization", "Bearer " + signedOut}}, &body), 401);
    EXPECT_EQ(body, R"({"error":"invalid token"})");
    EXPECT_EQ(get("/api/v1/domains", {{"Authorization", "Bearer " + signedOut}}), 401);
    // Signing out twice with the same token is refused, because the first call already revoked it.
    EXPECT_EQ(logout({{"Authorization", "Bearer " + signedOut}}),
              (std::pair<int, std::string>{401, R"({"error":"invalid token"})"}));
    // The other token for the same user still reaches the API, so revocation applies to a single
    // token, not to the user.
    EXPECT_EQ(get("/api/v1/domains", {{"Authorization", "Bearer " + other}}), 200);
}

TEST_F(AuthServer, AuditListingClampsItsLimit) {
    // Writes 1100 admin rows one second apart, then one row with no timestamp and a NULL ip,
    // giving 1101 rows in all, enough to tell the 1000 cap apart from "all rows".
    execSql(
        "INSERT INTO audit_logs (actor, method, path, status_code, ip, timestamp) "
        "SELECT 'admin', 'POST', '/api/v1/domains', 201, '127.0.0.1', "
        "TIMESTAMP '2025-01-01 00:00:00' + g * INTERVAL '1 second' FROM generate_series(1, 1100) g;"
        "INSERT INTO audit_logs (actor, method, path, status_code, ip) VALUES ('api_key', 'DELETE', '/x', 404, NULL)");
    struct Case {
        const char* query;
        size_t count;
    } cases[] = {{"", 100}, {"?limit=5", 5}, {"?limit=5000", 1000}, {"?limit=abc", 100}, {"?limit=0", 100},
                 {"?limit=-3", 100}};
    for (const auto& c : cases) {
        std::string body;
        ASSERT_EQ(get(std::string("/api/v1/audit/logs") + c.query, {{"X-API-Key", "test-api-key"}}, &body), 200);
        EXPECT_EQ(json::parse(body)["entries"].size(), c.count) << c.query;
    }
    std::string body;
    get("/api/v1/audit/logs?limit=2", {{"X-API-Key", "test-api-key"}}, &body);
    // With limit=2 the test expects the row inserted last, without a timestamp, to come first,
    // then the newest generated row: g = 1100 seconds after the base is 18 minutes 20 seconds.
    json entries = json::parse(body)["entries"];
    // Newest first; a NULL address reads as empty; members in record order.
    EXPECT_EQ(entries[0]["actor"], "api_key");
    EXPECT_EQ(entries[0]["ip"], "");
    EXPECT_EQ(entries[1]["timestamp"], "2025-01-01T00:18:20Z");
    // Checking the raw body prefix pins the JSON key order: the id (1101, the last row inserted)
    // must come before actor.
    EXPECT_EQ(body.substr(0, 30), R"({"entries":[{"id":1101,"actor")");
}

// Uses no database fixture: the server is started against an unreachable database, and the listing
// must still answer 200 with an empty array instead of an error.
TEST(AuditWithoutDatabase, ListingIsEmpty) {
    TempDir root;
    int port = twql::test::freePort();
    ServerProcess server(root, twql::test::baseServerEnv(port, twql::test::unreachableDatabaseUrl()), std::string());
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitReady());
    auto r = server.client()->Get("/api/v1/audit/logs", {{"X-API-Key", "test-api-key"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"entries":[]})");
}
