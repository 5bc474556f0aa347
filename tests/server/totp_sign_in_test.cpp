// The administrator's second factor through the real binary: enrolment, sign-in with a
// code or a recovery code, replay across a restart, the throttle, the API key, turning it
// off, and the audit rows. The server keeps the real time, so codes are computed from it.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/base32.h"
#include "auth/bcrypt.h"
#include "auth/totp.h"
#include "db/params.h"
#include "db/schema.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

using nlohmann::json;
using twql::test::ServerProcess;
using twql::test::TempDir;

namespace {

constexpr const char* kAdmin = "admin";
constexpr const char* kPassword = "correct horse battery";
constexpr const char* kApiKey = "test-api-key";

class TotpServer : public twql::test::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        schemaPool();
        auto hash = twql::auth::hashPassword(kPassword);
        ASSERT_TRUE(hash);
        env = twql::test::baseServerEnv(twql::test::freePort(), dbUrl());
        // In the file, where the server also keeps the second factor.
        startServer("ADMIN_USER=" + std::string(kAdmin) + "\nADMIN_HASH=" + *hash + "\n");
        token = signIn(json{})["token"].get<std::string>();
    }
    void TearDown() override {
        server.reset();
        DatabaseTest::TearDown();
    }

    void startServer(std::optional<std::string> envFile) {
        server.reset();
        server = std::make_unique<ServerProcess>(root, env, std::move(envFile));
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(server->waitReady()) << server->stderrText();
    }

    // POST /auth/login with the right password and `extra` fields; the answer's body, with
    // the status under "status".
    json signIn(json extra, const char* password = kPassword) {
        extra["username"] = kAdmin;
        extra["password"] = password;
        auto r = server->client()->Post("/auth/login", extra.dump(), "application/json");
        if (!r) return json{{"status", -1}};
        json body = json::parse(r->body);
        body["status"] = r->status;
        return body;
    }

    httplib::Headers bearer() const { return {{"Authorization", "Bearer " + token}}; }

    // method on an /api/v1 path with a JSON body; status and body.
    std::pair<int, json> call(const std::string& method, const std::string& path, const httplib::Headers& headers,
                              const json& body = nullptr) {
        auto client = server->client();
        std::string text = body.is_null() ? std::string() : body.dump();
        httplib::Result r = method == "GET"    ? client->Get(path, headers)
                            : method == "POST" ? client->Post(path, headers, text, body.is_null() ? "" : "application/json")
                                               : client->Delete(path, headers, text, "application/json");
        if (!r) return {-1, json()};
        return {r->status, json::parse(r->body, nullptr, false)};
    }

    // Enrols and confirms; answers the recovery codes.
    std::vector<std::string> enable() {
        auto [status, enrolment] = call("POST", "/api/v1/security/admin/totp", bearer());
        EXPECT_EQ(status, 200) << enrolment;
        key = *twql::auth::base32Decode(enrolment["secret"].get<std::string>());
        auto [confirmed, answer] = call("POST", "/api/v1/security/admin/totp/confirm", bearer(), {{"code", nextCode()}});
        EXPECT_EQ(confirmed, 200) << answer;
        return answer.value("recovery_codes", std::vector<std::string>{});
    }

    // A code the server accepts now: the lowest step of its window above the last one this
    // test spent, kept clear of a step boundary so the server reads the same step.
    std::string nextCode() {
        using namespace std::chrono;
        for (;;) {
            auto now = system_clock::now();
            auto intoStep = duration_cast<milliseconds>(now.time_since_epoch()) % seconds(30);
            if (intoStep > milliseconds(28500)) {
                std::this_thread::sleep_for(seconds(30) - intoStep + milliseconds(100));
                continue;
            }
            std::int64_t current = twql::auth::totpStep(floor<seconds>(now));
            std::int64_t step = std::max(current - 1, spentStep + 1);
            if (step > current + 1) {
                std::this_thread::sleep_for(seconds(30) - intoStep + milliseconds(100));
                continue;
            }
            spentStep = step;
            return twql::auth::hotpCode(key, static_cast<std::uint64_t>(step), 6);
        }
    }
    // A well-formed code outside the window.
    std::string wrongCode() const {
        auto step = twql::auth::totpStep(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())) + 5;
        return twql::auth::hotpCode(key, static_cast<std::uint64_t>(step), 6);
    }

    int auditRows(const std::string& path, int status) {
        auto r = pool()->queryRow("SELECT count(*) FROM audit_logs WHERE path = $1 AND status_code = $2",
                                  twql::db::Params().text(path).int32(status));
        return r ? static_cast<int>(r->int64(0, 0)) : -1;
    }

    TempDir root;
    std::map<std::string, std::string> env;
    std::unique_ptr<ServerProcess> server;
    std::string token;
    std::string key;
    std::int64_t spentStep = 0;
};

const json kCodeRequired = {{"error", "one-time code required"}, {"totp_required", true}, {"status", 401}};
const json kWrongCode = {{"error", "invalid one-time code"}, {"totp_required", true}, {"status", 401}};

}  // namespace

TEST_F(TotpServer, EnrolSignInWithCodesAndTurnOff) {
    EXPECT_EQ(call("GET", "/api/v1/security/admin/totp", bearer()).second, json({{"enabled", false}}));
    // The API key reads the state but cannot change it.
    const httplib::Headers apiKey = {{"X-API-Key", kApiKey}};
    EXPECT_EQ(call("POST", "/api/v1/security/admin/totp", apiKey).first, 403);

    auto [status, enrolment] = call("POST", "/api/v1/security/admin/totp", bearer());
    ASSERT_EQ(status, 200) << enrolment;
    std::string secret = enrolment["secret"];
    EXPECT_EQ(enrolment["uri"], "otpauth://totp/Tarnwell%20Quayline:admin?secret=" + secret +
                                    "&issuer=Tarnwell%20Quayline&algorithm=SHA1&digits=6&period=30");
    key = *twql::auth::base32Decode(secret);
    auto [wrong, wrongAnswer] = call("POST", "/api/v1/security/admin/totp/confirm", bearer(), {{"code", wrongCode()}});
    EXPECT_EQ(wrong, 401) << wrongAnswer;
    EXPECT_EQ(call("GET", "/api/v1/security/admin/totp", bearer()).second, json({{"enabled", false}}));
    auto [confirmed, answer] = call("POST", "/api/v1/security/admin/totp/confirm", bearer(), {{"code", nextCode()}});
    ASSERT_EQ(confirmed, 200) << answer;
    auto recovery = answer["recovery_codes"].get<std::vector<std::string>>();
    ASSERT_EQ(recovery.size(), 10u);
    EXPECT_EQ(call("GET", "/api/v1/security/admin/totp", apiKey).second, json({{"enabled", true}}));
    // Another authenticator only after turning this one off (password and code).
    EXPECT_EQ(call("POST", "/api/v1/security/admin/totp", bearer()).first, 409);

    // Sign-in now asks for the second step; the password alone is not enough.
    EXPECT_EQ(signIn(json{}), kCodeRequired);
    EXPECT_EQ(signIn({{"code", wrongCode()}}), kWrongCode);
    EXPECT_EQ(signIn({{"code", ""}, {"recovery_code", ""}}), kCodeRequired);
    EXPECT_EQ(signIn({{"code", wrongCode()}}, "wrong")["status"], 401);
    std::string code = nextCode();
    EXPECT_EQ(signIn({{"code", code}})["status"], 200);
    EXPECT_EQ(signIn({{"code", code}}), kWrongCode);
    EXPECT_EQ(signIn({{"recovery_code", recovery[0]}})["status"], 200);
    EXPECT_EQ(signIn({{"recovery_code", recovery[0]}}), kWrongCode);
    EXPECT_EQ(auditRows("/auth/login: recovery code used", 200), 1);
    EXPECT_EQ(auditRows("/api/v1/security/admin/totp/confirm", 200), 1);

    // Scripts keep working with the API key alone.
    EXPECT_EQ(call("GET", "/api/v1/domains", apiKey).first, 200);

    // Turning it off takes the password and a code.
    auto off = [&](json body) { return call("DELETE", "/api/v1/security/admin/totp", bearer(), body); };
    EXPECT_EQ(off({{"password", "wrong"}, {"recovery_code", recovery[1]}}).first, 401);
    EXPECT_EQ(off({{"password", kPassword}}).second, json({{"error", "one-time code required"}, {"totp_required", true}}));
    EXPECT_EQ(off({{"code", "123456"}}).first, 400);
    EXPECT_EQ(call("DELETE", "/api/v1/security/admin/totp", apiKey, {{"password", kPassword}, {"code", "1"}}).first, 403);
    auto [offStatus, offAnswer] = off({{"password", kPassword}, {"recovery_code", recovery[1]}});
    EXPECT_EQ(offStatus, 200) << offAnswer;
    EXPECT_EQ(auditRows("/api/v1/security/admin/totp: recovery code used", 200), 1);
    EXPECT_EQ(auditRows("/api/v1/security/admin/totp", 200), 2);  // the enrolment (POST) and turning off (DELETE)
    EXPECT_EQ(signIn(json{})["status"], 200);
    EXPECT_EQ(off({{"password", kPassword}, {"code", "123456"}}).first, 409);
}

TEST_F(TotpServer, ASpentCodeStaysSpentAcrossARestart) {
    enable();
    std::string code = nextCode();
    EXPECT_EQ(signIn({{"code", code}})["status"], 200);
    startServer(std::nullopt);
    EXPECT_EQ(signIn({{"code", code}}), kWrongCode);
    EXPECT_EQ(signIn({{"code", nextCode()}})["status"], 200);
}

TEST_F(TotpServer, WrongCodesCountInTheSignInThrottle) {
    enable();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(signIn({{"code", wrongCode()}}), kWrongCode) << i;
    json locked = signIn({{"code", nextCode()}});
    EXPECT_EQ(locked["status"], 429);
    // The API key is not a sign-in: it is not locked out.
    EXPECT_EQ(call("GET", "/api/v1/security/admin/totp", {{"X-API-Key", kApiKey}}).first, 200);
}
