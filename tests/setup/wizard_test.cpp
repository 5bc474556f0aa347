// The setup wizard's endpoints on an in-process server, with stand-in tools, a real
// database and recorders in place of the reconcile and the certificate generator: the
// state machine of a run, the byte-exact log stream, the refusals of a run after set-up,
// create-admin and the API key.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/setup_handler.h"
#include "auth/admin_login.h"
#include "auth/setup_code.h"
#include "auth/token.h"
#include "core/settings.h"
#include "db/pool_ref.h"
#include "mail/maildir.h"
#include "setup/wizard.h"
#include "support/fake_tools.h"
#include "support/in_process_server.h"
#include "support/server_process.h"
#include "support/temp_root.h"
#include "support/test_database.h"

using nlohmann::json;
using twql::setup::sanitizeMailBaseDir;
using twql::setup::sseEvent;
using twql::test::FakeTools;
using twql::test::TempRoot;

TEST(SanitizeMailBaseDir, Table) {
    struct Case {
        const char* in;
        const char* want;  // "" = rejected, the default is used
    } cases[] = {
        {"  /srv/mail/  ", "/srv/mail"},
        {"/srv//mail/./x/..", "/srv/mail"},
        {"/var/mail/vhosts", "/var/mail/vhosts"},
        {"/var/mail/vhosts/", "/var/mail/vhosts"},
        {"/var/vmail", "/var/vmail"},
        {"/var/vmail/data", "/var/vmail/data"},
        {"/home/mail", "/home/mail"},
        {"/srv/mail", "/srv/mail"},
        {"/data/mail", "/data/mail"},
        {"/srv/../home/mail", "/home/mail"},
        {"/varmail", "/varmail"},
        {"/usrdata/mail", "/usrdata/mail"},
        {"", ""},
        {"   ", ""},
        {"mail", ""},
        {"./mail", ""},
        {"/", ""},
        {"/..", ""},
        {"/home", ""},
        {"/home/", ""},
        {"/etc/", ""},
        {"/etc", ""},
        {"/etc/postfix", ""},
        {"/usr", ""},
        {"/usr/bin", ""},
        {"/usr/local/mail", ""},
        {"/root/.ssh", ""},
        {"/bin", ""},
        {"/boot/x", ""},
        {"/dev/shm", ""},
        {"/lib/x", ""},
        {"/lib64", ""},
        {"/proc/1", ""},
        {"/run/mail", ""},
        {"/sbin", ""},
        {"/sys/x", ""},
        {"/var", ""},
        {"/var/", ""},
        {"/var/lib/postgresql", ""},
        {"/var/log", ""},
        {"/var/mail", ""},
        {"/var/mailx", ""},
        {"/srv/mail/../../etc", ""},
        {"/srv/../etc/ssh", ""},
        {"/srv/mail\n", "/srv/mail"},  // surrounding white space goes first
        {"/srv/ma\nil", ""},
        {"/srv/ma\ril", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitizeMailBaseDir(c.in), c.want) << "[" << c.in << "]";
    EXPECT_EQ(sanitizeMailBaseDir(std::string("/srv/ma\0il", 10)), "");
}

TEST(SetupLogEvent, OneDataFieldPerLine) {
    struct Case {
        std::string line;
        std::string want;
    } cases[] = {
        {"Detected OS family: debian", "data: Detected OS family: debian\n\n"},
        {"\n=== Updating package list ===", "data: \ndata: === Updating package list ===\n\n"},
        {"", "data: \n\n"},
        {"a\r\nb\rc\n", "data: a\ndata: b\ndata: c\ndata: \n\n"},
        {"data: x", "data: data: x\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(sseEvent(c.line), c.want) << c.line;
}

namespace {

constexpr const char* kDebian = "ID=debian\n";
constexpr const char* kEnv = "etc/tarnwell-quayline/.env";

// A SetupHandler behind a real HTTP server on a loopback port; the reconcile and the
// certificate generator are recorders.
class Wizard : public twql::test::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        twql::settings::replaceForTest({{"DATABASE_URL", dbUrl()}});
        twql::auth::SetJWTSecret(twql::test::kTestJwtSecret);
        twql::mail::SetBaseDir("/var/mail/vhosts");
        for (const char* tool : {"apt-get", "debconf-set-selections", "cp", "postconf", "newaliases", "groupadd",
                                 "useradd", "chown", "chmod", "pg_isready", "sleep", "su", "systemctl", "dnf",
                                 "postgresql-setup", "doveadm", "id"})
            tools.add(tool);
        root.write(kEnv, "API_KEY=k\n", 0600);

        poolRef = std::make_shared<twql::db::PoolRef>(dbUrl());
        twql::setup::WizardDeps deps{
            .pool = poolRef,
            .certs = std::make_shared<twql::store::CertStore>(poolRef),
            .listenAddr = ":8080",
            .reconcile = [this](std::function<void(std::string_view)> log) -> twql::Result<void> {
                ++reconciles;
                log("reconcile says hello");
                return {};
            },
            .generateSelfSigned = [this](const std::string& host, const std::string& dir) -> twql::Result<void> {
                generated.push_back(host + " " + dir);
                root.write("etc/tarnwell-quayline/tls/cert.pem", "not a certificate");
                return {};
            },
            .certExpiry = [](const std::string&) -> twql::Result<twql::SystemTime> { return twql::fail("no expiry"); },
            .connectPause = std::chrono::milliseconds(10)};
        auto issued = twql::auth::SetupCode::issue();
        ASSERT_TRUE(issued) << issued.error().message;
        setupCode = *issued;
        handler = std::make_shared<twql::api::SetupHandler>(deps, "the-api-key", setupCode, throttle);
        auto h = handler;
        router.handle("GET", "/setup/status", [h](twql::http::Context& c) { h->Status(c); });
        router.handle("GET", "/setup/config", [h](twql::http::Context& c) { h->Config(c); });
        router.handle("POST", "/setup/run", [h](twql::http::Context& c) { h->RunInstaller(c); });
        router.handle("GET", "/setup/logs", [h](twql::http::Context& c) { h->Logs(c); });
        router.handle("GET", "/setup/api-key", [h](twql::http::Context& c) { h->APIKey(c); });
        router.handle("POST", "/setup/create-admin", [h](twql::http::Context& c) { h->CreateAdmin(c); });
        server = std::make_unique<twql::test::InProcessServer>(router);
    }
    void TearDown() override {
        waitIdle();
        server.reset();
        if (auto p = poolRef->Get()) p->close();
        twql::settings::replaceForTest({});
        DatabaseTest::TearDown();
    }

    httplib::Client client() { return server->client(); }
    // With the setup code unless the test sends its own.
    std::pair<int, json> post(const std::string& path, const std::string& body, httplib::Headers headers = {}) {
        if (!headers.contains("X-Setup-Code")) headers.emplace("X-Setup-Code", setupCode->value());
        auto r = client().Post(path, headers, body, "application/json");
        if (!r) return {-1, {}};
        return {r->status, json::parse(r->body)};
    }
    std::pair<int, json> get(const std::string& path, httplib::Headers headers = {}) {
        auto r = client().Get(path, headers);
        if (!r) return {-1, {}};
        return {r->status, json::parse(r->body)};
    }
    // The whole log stream, as the bytes arrived.
    std::string stream(const httplib::Headers& headers = {}) {
        auto r = client().Get("/setup/logs", headers);
        EXPECT_TRUE(r);
        if (!r) return {};
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
        EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache");
        EXPECT_EQ(r->get_header_value("X-Accel-Buffering"), "no");
        return r->body;
    }
    void waitIdle() {
        for (int i = 0; i < 600 && handler->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string bearer() { return "Bearer " + *twql::auth::GenerateToken("admin"); }

    TempRoot root;
    FakeTools tools;
    std::shared_ptr<twql::db::PoolRef> poolRef;
    std::shared_ptr<twql::api::SetupHandler> handler;
    std::shared_ptr<twql::auth::SetupCode> setupCode;
    std::shared_ptr<twql::auth::LoginThrottle> throttle = std::make_shared<twql::auth::LoginThrottle>();
    twql::http::Router router;
    std::unique_ptr<twql::test::InProcessServer> server;
    std::atomic<int> reconciles{0};
    std::vector<std::string> generated;
};

std::string events(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += sseEvent(l);
    return out;
}

}  // namespace

TEST_F(Wizard, UnsupportedSystemStreamsTwoLinesThenTheEnd) {
    root.write("etc/os-release", "ID=arch\n");
    auto [status, body] = post("/setup/run", "not json");
    ASSERT_EQ(status, 200);
    EXPECT_EQ(body, json({{"message", "Installer started"}}));
    std::string want = events({"Detected OS family: ", std::string(twql::setup::kUnsupportedFamily)}) +
                       "data: __DONE__\n\n";
    EXPECT_EQ(stream(), want);
    EXPECT_EQ(stream(), want);  // every client gets the whole log
    // A body that is not JSON runs with the default directory.
    EXPECT_EQ(root.read(kEnv), "API_KEY=k\nMAIL_BASE_DIR=/var/mail/vhosts\n");
    EXPECT_EQ(get("/setup/config").second,
              json({{"default_mail_base_dir", "/var/mail/vhosts"}, {"mail_base_dir", "/var/mail/vhosts"}}));
    EXPECT_TRUE(tools.allCalls().empty());
}

TEST_F(Wizard, RunStateMachineAndStream) {
    root.write("etc/os-release", kDebian);
    auto gate = root.path() / "gate";
    // The first package command waits until the test opens the gate.
    tools.setBody("apt-get", "echo \"apt $1\"; while [[ ! -e " + gate.string() + " ]]; do /bin/sleep 0.05; done");
    tools.setBody("su", "echo su-ok");

    auto [status, body] = post("/setup/run", R"({"mail_base_dir":"  /srv/mail/  "})");
    ASSERT_EQ(status, 200);
    const std::string envAfterStart = root.read(kEnv);
    EXPECT_EQ(envAfterStart, "API_KEY=k\nMAIL_BASE_DIR=/srv/mail\n");
    EXPECT_EQ(twql::mail::BaseDir(), "/srv/mail");

    // A client that connects mid-run.
    std::string midRun;
    std::thread reader([&] { midRun = stream(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // A second run is refused and saves and applies nothing.
    auto [again, againBody] = post("/setup/run", R"({"mail_base_dir":"/home/other"})");
    EXPECT_EQ(again, 409);
    EXPECT_EQ(againBody, json({{"error", "Installer already running"}}));
    EXPECT_EQ(root.read(kEnv), envAfterStart);
    EXPECT_EQ(twql::mail::BaseDir(), "/srv/mail");

    // Every component is already on this host, but the run has not finished: the wizard
    // must not be told to move on before the database is ready.
    auto [midStatus, midBody] = get("/setup/status");
    EXPECT_EQ(midStatus, 200);
    EXPECT_EQ(midBody["database_ready"], true);
    EXPECT_EQ(midBody["is_setup"], false);
    EXPECT_EQ(midBody["message"], "Installer is running.");

    std::filesystem::create_directories(gate);
    reader.join();
    std::string finished = stream();
    EXPECT_EQ(get("/setup/status").second["is_setup"], true);
    EXPECT_EQ(midRun, finished);

    std::string host = twql::setup::hostNameOrLocalhost();
    EXPECT_TRUE(finished.starts_with("data: Detected OS family: debian\n\ndata: \ndata: === Updating package list "
                                     "===\n\ndata: apt update\n\ndata: ✓ Done: Updating package list\n\n"))
        << finished;
    std::string tail = events({"\n✓ Installation complete! Services starting...", "Database schema ready.",
                               "\n=== Generating self-signed TLS certificate ===",
                               "✓ Self-signed certificate written to /etc/tarnwell-quayline/tls",
                               "\n=== Wiring Postfix + Dovecot to DB ===", "reconcile says hello",
                               "✓ Postfix + Dovecot wired to database."}) +
                       "data: __DONE__\n\n";
    EXPECT_TRUE(finished.ends_with(tail)) << finished;
    EXPECT_EQ(reconciles.load(), 1);
    // Installer (certificate missing at first) and wizard both made the pair.
    EXPECT_EQ(generated.size(), 1u + 1u);

    // The pool is connected, the schema made, the self record written without expiry.
    ASSERT_TRUE(poolRef->Get());
    auto rec = pool()->queryRow("SELECT hostname, cert_path, key_path, issuer, expires_at IS NULL FROM tls_certs");
    ASSERT_TRUE(rec) << rec.error().message;
    EXPECT_EQ(rec->text(0, 0), host);
    EXPECT_EQ(rec->text(0, 1), "/etc/tarnwell-quayline/tls/cert.pem");
    EXPECT_EQ(rec->text(0, 2), "/etc/tarnwell-quayline/tls/key.pem");
    EXPECT_EQ(rec->text(0, 3), "self");
    EXPECT_TRUE(rec->boolean(0, 4));

    // A new run may start at once; an uploaded certificate of this host keeps its record.
    execSql("UPDATE tls_certs SET issuer = 'uploaded', cert_path = '/u/cert.pem'");
    tools.setBody("apt-get", "true");
    ASSERT_EQ(post("/setup/run", "{}").first, 200);
    std::string second = stream();
    EXPECT_NE(second.find(sseEvent("  (certificate record of " + host + " kept: it is not self-signed)")),
              std::string::npos)
        << second;
    EXPECT_EQ(second.find("apt update\n\ndata: ✓"), std::string::npos);  // the previous log is gone
    auto kept = pool()->queryRow("SELECT issuer, cert_path FROM tls_certs");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->text(0, 0), "uploaded");
    EXPECT_EQ(kept->text(0, 1), "/u/cert.pem");
}

TEST_F(Wizard, RunNeedsSignInOnceAnAdministratorExists) {
    root.write("etc/os-release", "ID=arch\n");
    twql::settings::replaceForTest({{"ADMIN_USER", "admin"}, {"DATABASE_URL", dbUrl()}});
    const std::string before = root.read(kEnv);
    for (const httplib::Headers& headers :
         {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer nonsense"}},
          httplib::Headers{{"X-API-Key", "the-api-key"}}}) {
        auto [status, body] = post("/setup/run", R"({"mail_base_dir":"/srv/elsewhere"})", headers);
        EXPECT_EQ(status, 401);
        EXPECT_EQ(body, json({{"error", "unauthorized"}}));
    }
    EXPECT_EQ(root.read(kEnv), before);
    EXPECT_EQ(twql::mail::BaseDir(), "/var/mail/vhosts");

    auto [status, body] = post("/setup/run", R"({"mail_base_dir":"/srv/elsewhere"})", {{"Authorization", bearer()}});
    EXPECT_EQ(status, 200);
    // The log of the run is the administrator's too.
    auto anonymous = client().Get("/setup/logs");
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 401);
    EXPECT_EQ(json::parse(anonymous->body), json({{"error", "unauthorized"}}));
    EXPECT_TRUE(stream({{"Authorization", bearer()}}).ends_with("data: __DONE__\n\n"));
    EXPECT_EQ(twql::mail::BaseDir(), "/srv/elsewhere");
}

TEST_F(Wizard, MailBaseDirWithConfigurationSyntaxIsRefusedAndNothingRuns) {
    root.write("etc/os-release", "ID=arch\n");
    const std::string before = root.read(kEnv);
    // Dovecot's SQL string literal ends at the quote; % and $ are expanded by Dovecot and
    // Postfix; a line break ends a setting. None is cleaned away: each is refused.
    for (const char* dir : {"/var/mail/o'brien", "/var/mail/%d", "/srv/$mail", "/srv/ma\nil", " /srv/ma il "}) {
        auto [status, body] = post("/setup/run", json({{"mail_base_dir", dir}}).dump());
        EXPECT_EQ(status, 400) << dir;
        EXPECT_EQ(body, json({{"error", "mail_base_dir: must be an absolute path of letters, digits, '.', '_', '-' "
                                        "and '/'"}}))
            << dir;
    }
    EXPECT_FALSE(handler->running());
    EXPECT_EQ(root.read(kEnv), before);
    EXPECT_EQ(twql::mail::BaseDir(), "/var/mail/vhosts");
    EXPECT_TRUE(tools.allCalls().empty());
}

TEST_F(Wizard, StatusAndApiKey) {
    auto [status, body] = get("/setup/status");
    ASSERT_EQ(status, 200);
    // No pool yet: pg_isready answers; the stand-ins are on PATH.
    EXPECT_EQ(body.dump(), json::parse(R"({"is_setup":true,"admin_exists":false,"database_ready":true,
        "postfix_ready":true,"dovecot_ready":true,"filesystem_ready":true,
        "message":"System is configured. Ready to use."})").dump());

    EXPECT_EQ(get("/setup/api-key"), (std::pair<int, json>{401, {{"error", "unauthorized"}}}));
    EXPECT_EQ(get("/setup/api-key", {{"X-API-Key", "the-api-key"}}),
              (std::pair<int, json>{401, {{"error", "unauthorized"}}}));
    EXPECT_EQ(get("/setup/api-key", {{"Authorization", bearer()}}),
              (std::pair<int, json>{200, {{"api_key", "the-api-key"}}}));

    // Only the stand-ins on PATH: the host's own mail tools must not answer.
    ::setenv("PATH", tools.dir().string().c_str(), 1);
    tools.remove("doveadm");
    tools.respond("id", "", "id: 'vmail': no such user\n", 1);
    std::tie(status, body) = get("/setup/status");
    EXPECT_EQ(body["is_setup"], false);
    EXPECT_EQ(body["dovecot_ready"], false);
    EXPECT_EQ(body["filesystem_ready"], false);
    EXPECT_EQ(body["message"], "System needs setup. Run installer to continue.");
    EXPECT_EQ(get("/setup/api-key", {{"Authorization", bearer()}}),
              (std::pair<int, json>{403, {{"error", "setup not complete"}}}));
}

TEST_F(Wizard, CreateAdmin) {
    struct Case {
        std::string body;
        int status;
        std::string error;
    } refusals[] = {
        {R"({"username":"ab","password":"secret1"})", 400, "username must be 3+ chars, password 6+ chars"},
        {R"({"username":"admin","password":"12345"})", 400, "username must be 3+ chars, password 6+ chars"},
        {R"({"username":"admin"})", 400, "invalid request"},
        {R"({"username":"","password":"secret1"})", 400, "invalid request"},
        {"{", 400, "invalid request"},
        {R"({"username":"admin","password":")" + std::string(73, 'p') + "\"}", 500, "could not hash password"},
        {R"({"username":"ad\nmin","password":"secret1"})", 500, "could not save admin user"},
    };
    const std::string before = root.read(kEnv);
    for (const auto& c : refusals) {
        auto [status, body] = post("/setup/create-admin", c.body);
        EXPECT_EQ(status, c.status) << c.body;
        EXPECT_EQ(body, json({{"error", c.error}})) << c.body;
    }
    ::setenv("PATH", tools.dir().string().c_str(), 1);
    tools.remove("postconf");
    EXPECT_EQ(post("/setup/create-admin", R"({"username":"admin","password":"secret1"})"),
              (std::pair<int, json>{403, {{"error", "setup not complete. Please run installer first."}}}));
    tools.add("postconf");

    // The rewrite fails (the writer refuses a directory that is a link): nothing saved,
    // nothing set.
    const auto configDir = root.path() / "etc/tarnwell-quayline", heldDir = root.path() / "etc/held";
    std::filesystem::rename(configDir, heldDir);
    std::filesystem::create_directory_symlink(heldDir, configDir);
    EXPECT_EQ(post("/setup/create-admin", R"({"username":"admin","password":"secret1"})"),
              (std::pair<int, json>{500, {{"error", "could not save admin user"}}}));
    EXPECT_EQ(root.read(kEnv), before);
    EXPECT_EQ(twql::settings::get("ADMIN_USER"), "");
    std::filesystem::remove(configDir);
    std::filesystem::rename(heldDir, configDir);

    EXPECT_EQ(post("/setup/create-admin", R"({"username":"admin","password":"secret1"})"),
              (std::pair<int, json>{200, {{"message", "admin created"}}}));
    std::string text = root.read(kEnv);
    EXPECT_TRUE(text.starts_with("API_KEY=k\nADMIN_USER=admin\nADMIN_HASH=$2b$10$")) << text;
    EXPECT_TRUE(twql::auth::ValidateAdminLogin("admin", "secret1"));  // signs in at once
    EXPECT_EQ(get("/setup/status").second["admin_exists"], true);

    auto [status, body] = post("/setup/create-admin", R"({"username":"other","password":"secret2"})");
    EXPECT_EQ(status, 403);
    EXPECT_EQ(root.read(kEnv), text);

}

// Missing and wrong codes count as failed sign-ins of the address: the eleventh attempt is
// refused with 429 without looking at the code, and sign-in from that address is held too.
// Creating the administrator retires the code and deletes its file.
TEST_F(Wizard, SetupCodeIsThrottledAndRetiredWithTheFirstAdministrator) {
    const std::string codeFile = "etc/tarnwell-quayline/setup-code";
    EXPECT_EQ(root.read(codeFile), setupCode->value() + "\n");
    const std::string admin = R"({"username":"admin","password":"secret1"})";
    for (int i = 0; i < twql::auth::LoginThrottle::kMaxFailures; ++i) {
        httplib::Headers wrong{{"X-Setup-Code", i % 2 ? "" : "wrong-" + std::to_string(i)}};
        EXPECT_EQ(post(i % 3 ? "/setup/create-admin" : "/setup/run", admin, wrong),
                  (std::pair<int, json>{401, {{"error", "setup code required"}}}))
            << i;
    }
    auto r = client().Post("/setup/create-admin", {{"X-Setup-Code", setupCode->value()}}, admin, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429);
    EXPECT_FALSE(r->get_header_value("Retry-After").empty());
    EXPECT_TRUE(throttle->retryAfterSeconds("127.0.0.1") > 0);  // the sign-in's own count
    EXPECT_EQ(twql::settings::get("ADMIN_USER"), "");

    // From another address (the throttle forgets this one), the right code opens the window once.
    throttle->succeeded("127.0.0.1");
    EXPECT_EQ(post("/setup/create-admin", admin), (std::pair<int, json>{200, {{"message", "admin created"}}}));
    EXPECT_FALSE(std::filesystem::exists(root.path() / codeFile));
    EXPECT_FALSE(setupCode->matches(""));
    EXPECT_EQ(setupCode->value(), "");
}
