// From a bare host to a configured server through the real binary: started without a
// database, set up by the wizard (installer tools are stand-ins, PostgreSQL is real; the
// stand-in for the database creation makes the database), then the administrator is
// created and signs in, /api/v1 answers and the policy limits apply, all without a
// restart. After that an anonymous run is refused and changes nothing. The setup window
// itself opens only to the one-time code the server wrote at start-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/pool.h"
#include "support/fake_tools.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

using nlohmann::json;
using twql::test::FakeTools;
using twql::test::ServerProcess;
using twql::test::TempDir;

namespace {

// One policy request on a fresh connection; the action of the reply.
std::string askPolicy(const std::string& addr, const std::string& sender, const std::string& instance) {
    int port = std::stoi(addr.substr(addr.rfind(':') + 1));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return "connect failed";
    }
    std::string req = "request=smtpd_access_policy\nprotocol_state=RCPT\nprotocol_name=ESMTP\n"
                      "client_address=192.0.2.10\nsasl_method=PLAIN\nsasl_username=" +
                      sender + "\nsender=" + sender + "\nrecipient=someone@example.net\ninstance=" + instance +
                      "\nencryption_protocol=TLSv1.3\nsize=0\n\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[512];
    while (reply.find("\n\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!reply.starts_with("action=")) return "bad reply: " + reply;
    return reply.substr(7, reply.find('\n') - 7);
}

class SetupWizardServer : public twql::test::DatabaseTest {};

}  // namespace

TEST_F(SetupWizardServer, BareHostToConfiguredServerWithoutRestart) {
    // The database does not exist yet: the installer's stand-in creates it.
    const std::string serverUrl = twql::test::testServerUrl();
    {
        auto admin = twql::db::Pool::create(serverUrl);
        ASSERT_TRUE(admin);
        ASSERT_TRUE((*admin)->exec("DROP DATABASE \"" + dbName() + "\""));
        (*admin)->close();
    }

    TempDir root;
    FakeTools tools;
    for (const char* tool : {"apt-get", "debconf-set-selections", "cp", "postconf", "newaliases", "groupadd", "useradd",
                             "chown", "chmod", "pg_isready", "sleep", "systemctl", "doveadm", "id", "postmap",
                             "postfix", "doveconf"})
        tools.add(tool);
    tools.setBody("su", "if [[ $2 == *'CREATE DATABASE'* ]]; then /usr/bin/psql '" + serverUrl +
                            "' -qc 'CREATE DATABASE \"" + dbName() + "\"'; fi; echo ok");
    root.write("etc/os-release", "ID=debian\n");

    auto env = twql::test::baseServerEnv(twql::test::freePort(), dbUrl());
    env["PATH"] = tools.dir().string() + ":/usr/bin:/bin";
    const std::string envFile = "API_KEY=test-api-key\n";
    ServerProcess server(root, env, envFile);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitReady()) << server.stderrText();
    EXPECT_NE(server.logFile("server.log").find("Database not available"), std::string::npos);

    auto cl = server.client();
    cl->set_read_timeout(120, 0);
    const httplib::Headers withCode{{"X-Setup-Code", root.read("etc/tarnwell-quayline/setup-code").substr(0, 22)}};
    auto started = cl->Post("/setup/run", withCode, R"({"mail_base_dir":"/srv/mail"})", "application/json");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    auto logs = cl->Get("/setup/logs");
    ASSERT_TRUE(logs);
    const std::string& stream = logs->body;
    EXPECT_TRUE(stream.ends_with("data: __DONE__\n\n")) << stream;
    EXPECT_NE(stream.find("data: Database schema ready.\n\n"), std::string::npos) << stream;

    auto created =
        cl->Post("/setup/create-admin", withCode, R"({"username":"admin","password":"secret1"})", "application/json");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 200) << created->body;
    auto login = cl->Post("/auth/login", R"({"username":"admin","password":"secret1"})", "application/json");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 200) << login->body;
    std::string token = json::parse(login->body)["token"];
    auto domains = cl->Get("/api/v1/domains", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(domains);
    EXPECT_EQ(domains->status, 200);
    EXPECT_EQ(json::parse(domains->body), json({{"domains", json::array()}}));

    // The policy server started without a database applies the limits now.
    execSql("INSERT INTO domains (name) VALUES ('example.org');"
            "INSERT INTO mailboxes (domain_id, username, password, max_send_per_day) "
            "SELECT id, 'alice', 'x', 1 FROM domains WHERE name = 'example.org'");
    const std::string policy = env["TWQL_POLICY_ADDR"];
    EXPECT_EQ(askPolicy(policy, "alice@example.org", "m1"), "DUNNO");
    EXPECT_EQ(askPolicy(policy, "alice@example.org", "m2"), "REJECT Daily send limit of 1 messages reached");

    // With an administrator, an anonymous run is refused and the file stays as it was.
    const std::string before = root.read("etc/tarnwell-quayline/.env");
    EXPECT_NE(before.find("ADMIN_HASH="), std::string::npos);
    tools.clearCalls();
    auto anonymous = cl->Post("/setup/run", R"({"mail_base_dir":"/srv/other"})", "application/json");
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 401);
    EXPECT_EQ(json::parse(anonymous->body), json({{"error", "unauthorized"}}));
    EXPECT_EQ(root.read("etc/tarnwell-quayline/.env"), before);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(tools.allCalls().empty());
}

// Until an administrator exists, the run and the creation of the administrator need the
// code the server printed and wrote (0600) at start-up; a page on another site can neither
// read it nor send JSON. The code goes with the first administrator and is not made again.
TEST(SetupWindow, OpensOnlyToTheCodeFromStartUp) {
    TempDir root;
    FakeTools tools;
    for (const char* tool : {"postconf", "doveadm", "pg_isready", "id"}) tools.add(tool);
    auto env = twql::test::baseServerEnv(twql::test::freePort(), twql::test::unreachableDatabaseUrl());
    env["PATH"] = tools.dir().string() + ":/usr/bin:/bin";
    auto server = std::make_unique<ServerProcess>(root, env, std::string("API_KEY=test-api-key\n"));
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(server->waitReady()) << server->stderrText();

    const char* kCodeFile = "etc/tarnwell-quayline/setup-code";
    ASSERT_TRUE(std::filesystem::exists(root.path() / kCodeFile));
    std::string code = root.read(kCodeFile);
    ASSERT_TRUE(code.ends_with("\n"));
    code.pop_back();
    EXPECT_TRUE(std::regex_match(code, std::regex("[A-Za-z0-9_-]{22}"))) << code;  // 128 bits
    EXPECT_EQ(std::filesystem::status(root.path() / kCodeFile).permissions(), std::filesystem::perms::owner_read |
                                                                                     std::filesystem::perms::owner_write);
    EXPECT_NE(server->stdoutText().find("setup code: " + code + "\n"), std::string::npos) << server->stdoutText();
    EXPECT_NE(server->logFile("server.log").find("setup code: " + code), std::string::npos);

    auto cl = server->client();
    const std::string admin = R"({"username":"admin","password":"secret1"})";
    struct Refusal {
        const char* name;
        httplib::Headers headers;
        std::string body;
        const char* contentType;
        int status;
        std::string error;
    } refusals[] = {
        {"no code", {}, admin, "application/json", 401, "setup code required"},
        {"wrong code", {{"X-Setup-Code", code.substr(1) + "x"}}, admin, "application/json", 401, "setup code required"},
        {"wrong code in the body", {}, R"({"username":"admin","password":"secret1","setup_code":"nope"})",
         "application/json", 401, "setup code required"},
        {"cross-site text", {{"X-Setup-Code", code}}, admin, "text/plain", 415, "Content-Type must be application/json"},
        {"cross-site form", {}, "username=admin&password=secret1&setup_code=" + code,
         "application/x-www-form-urlencoded", 415, "Content-Type must be application/json"},
    };
    for (const auto& r : refusals) {
        for (const char* path : {"/setup/create-admin", "/setup/run"}) {
            auto res = cl->Post(path, r.headers, r.body, r.contentType);
            ASSERT_TRUE(res) << r.name;
            EXPECT_EQ(res->status, r.status) << r.name << " " << path;
            EXPECT_EQ(res->body, json({{"error", r.error}}).dump()) << r.name << " " << path;
        }
    }
    EXPECT_EQ(root.read("etc/tarnwell-quayline/.env"), "API_KEY=test-api-key\n");

    // The code in the JSON body serves as well as the header.
    auto created = cl->Post("/setup/create-admin", {},
                            R"({"username":"admin","password":"secret1","setup_code":")" + code + "\"}",
                            "application/json");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 200) << created->body;
    EXPECT_FALSE(std::filesystem::exists(root.path() / kCodeFile));

    // With an administrator the log of a run is theirs alone.
    auto logs = cl->Get("/setup/logs");
    ASSERT_TRUE(logs);
    EXPECT_EQ(logs->status, 401);
    EXPECT_EQ(logs->body, R"({"error":"unauthorized"})");

    // A later start with an administrator makes no code.
    server.reset();
    root.write(kCodeFile, "left-over\n", 0600);
    server = std::make_unique<ServerProcess>(root, env, std::nullopt);
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(server->waitReady()) << server->stderrText();
    EXPECT_FALSE(std::filesystem::exists(root.path() / kCodeFile));
    EXPECT_EQ(server->stdoutText().find("setup code:"), std::string::npos);
}
