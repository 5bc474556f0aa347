// The security endpoints and the allowlist through the real binary on a real socket
// (peer 127.0.0.1), with a stand-in iptables and no database.
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/bcrypt.h"
#include "security/firewall_config.h"
#include "support/fake_tools.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

using nlohmann::json;
using twql::test::FakeTools;
using twql::test::ServerProcess;
using twql::test::TempDir;

namespace {

// Paths relative to the server's root directory.
const char* kAllowlist = "etc/tarnwell-quayline/admin_allowed_ips.txt";
const char* kFirewall = "etc/tarnwell-quayline/firewall.json";
const char* kEnv = "etc/tarnwell-quayline/.env";
// Every allowlist file the server writes starts with these two lines; clearing the list leaves
// only them.
const std::string kHeader =
    "# Admin login IP allowlist — one IP or CIDR per line\n"
    "# Leave empty to allow all IPs\n";
// The exact body of a 403 from the allowlist, compared byte for byte.
const std::string kDenied = R"({"error":"access denied: your IP is not in the admin allowlist"})";
// Default headers for get and send; passing {} sends a request without the key.
const httplib::Headers kApiKey{{"X-API-Key", "test-api-key"}};

// Like the apply test's quiet body, but -L also fails, so the status endpoint reports the chain as
// not active.
constexpr const char* kQuietIptables = R"(case "$1" in
    -D|-L) exit 1 ;;
    -S) printf '%s\n' '-P INPUT ACCEPT' ;;
esac
exit 0)";

// Counts occurrences, overlapping ones included because the search resumes one byte after each
// match: count("aaa", "aa") is 2.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Tests write files under root before or between starts; tools holds the iptables the server runs,
// and resetting server stops it.
class SecurityServer : public ::testing::Test {
protected:
    void SetUp() override { tools.setBody("iptables", kQuietIptables); }

    // envFile: nothing keeps the file as it is (a restart).
    void start(std::optional<std::string> envFile = "# test\n", std::map<std::string, std::string> extra = {}) {
        // Each start picks a fresh free port, and the database URL points nowhere, so every answer
        // below comes without a database.
        auto env = twql::test::baseServerEnv(twql::test::freePort(), twql::test::unreachableDatabaseUrl());
        // The stand-ins first; no sbin, so the host's iptables can never answer.
        env["PATH"] = tools.dir().string() + ":/usr/bin:/bin";
        // Extra variables override the base ones, PATH included.
        for (auto& [k, v] : extra) env[k] = v;
        server = std::make_unique<ServerProcess>(root, env, envFile);
        ASSERT_TRUE(server->start());
        // The server's stderr is shown if it never becomes ready.
        ASSERT_TRUE(server->waitReady()) << server->stderrText();
    }

    httplib::Result get(const std::string& path, const httplib::Headers& headers = kApiKey) {
        return server->client()->Get(path, headers);
    }
    // Only PUT is told apart; any other method is sent as POST.
    httplib::Result send(const std::string& method, const std::string& path, const std::string& body,
                         const httplib::Headers& headers = kApiKey) {
        auto c = server->client();
        if (method == "PUT") return c->Put(path, headers, body, "application/json");
        return c->Post(path, headers, body, "application/json");
    }
    // Bodies are compared as parsed JSON, so key order and spacing don't matter; a body that is
    // not JSON parses to a discarded value instead of throwing, and the comparison fails.
    static void expectAnswer(const httplib::Result& r, int status, const json& body, const std::string& what) {
        ASSERT_TRUE(r) << what;
        EXPECT_EQ(r->status, status) << what << ": " << r->body;
        EXPECT_EQ(json::parse(r->body, nullptr, false), body) << what << ": " << r->body;
    }

    TempDir root;
    FakeTools tools;
    std::unique_ptr<ServerProcess> server;
};

}  // namespace

TEST_F(SecurityServer, ActiveAllowlistRefusesEverythingFromOtherPeersThenClearing) {
    root.write(kAllowlist, kHeader + "192.0.2.0/24\n2001:db8::1\n");
    start();
    for (const char* path : {"/health", "/login", "/api/v1/security/admin/ips", "/no/such/page", "/ui/fonts/inter.css"}) {
        auto r = get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 403) << path;
        EXPECT_EQ(r->body, kDenied) << path;
        EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY") << path;
    }
    auto login = send("POST", "/auth/login", R"({"username":"a","password":"b"})", {});
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 403);
    // Forwarded headers naming listed addresses do not help: only the socket's peer is checked.
    auto forwarded = get("/health", {{"X-Forwarded-For", "192.0.2.5"}, {"X-Real-IP", "2001:db8::1"}});
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->status, 403);
    EXPECT_EQ(forwarded->body, kDenied);

    // By hand on the host: this peer is let in with the next request.
    root.write(kAllowlist, kHeader + "192.0.2.0/24\n2001:db8::1\n127.0.0.1\n");
    // The listing returns entries in file order without the header lines, and the status counts
    // them.
    expectAnswer(get("/api/v1/security/admin/ips"), 200, {{"ips", {"192.0.2.0/24", "2001:db8::1", "127.0.0.1"}}},
                 "list");
    expectAnswer(get("/api/v1/security/admin/ips/status"), 200, {{"active", true}, {"reason", "active"}, {"count", 3}},
                 "status");
    // An active list logs no SECURITY warning.
    EXPECT_EQ(count(server->stderrText(), "SECURITY:"), 0u);

    // An empty array clears the list: the file keeps only the header.
    expectAnswer(send("PUT", "/api/v1/security/admin/ips", R"({"ips": []})"), 200,
                 {{"message", "IP restrictions cleared — all IPs are now allowed"}}, "clear");
    EXPECT_EQ(root.read(kAllowlist), kHeader);
    // Even requests without the API key are no longer refused by the allowlist.
    for (int i = 0; i < 5; ++i) {
        auto r = get("/health", {});
        ASSERT_TRUE(r);
        EXPECT_NE(r->status, 403);
    }
    expectAnswer(get("/api/v1/security/admin/ips/status"), 200, {{"active", false}, {"reason", "empty"}, {"count", 0}},
                 "status after clearing");
    // Exactly one warning after clearing and five more requests, so it is not repeated per
    // request; the pattern fixes its timestamp form, YYYY/MM/DD HH:MM:SS.
    std::string err = server->stderrText();
    EXPECT_EQ(count(err, "SECURITY:"), 1u) << err;
    std::regex line(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} SECURITY: admin IP allowlist is inactive \(empty\) — )"
                    R"(admin panel is reachable from any IP\. Configure under Security → IP restrictions\.\n)");
    EXPECT_TRUE(std::regex_search(err, line)) << err;
}

// Each step's file is checked after it: entries are trimmed and blanks dropped, null or missing
// ips clear the list, and a refused body leaves the file as the previous step wrote it.
TEST_F(SecurityServer, SettingTheAllowlist) {
    start();
    struct Step {
        const char* body;
        int status;
        json answer;
        std::string file;
    } steps[] = {
        {R"({"ips": [" 127.0.0.1 ", "", "192.0.2.0/24"]})", 200, {{"message", "IP restrictions saved"}},
         kHeader + "127.0.0.1\n192.0.2.0/24\n"},
        // Blank elements count for the message, not for the file.
        {R"({"ips": ["", "  "]})", 200, {{"message", "IP restrictions saved"}}, kHeader},
        {R"({"ips": null})", 200, {{"message", "IP restrictions cleared — all IPs are now allowed"}}, kHeader},
        {R"({})", 200, {{"message", "IP restrictions cleared — all IPs are now allowed"}}, kHeader},
        {R"({"ips": ["127.0.0.1"]})", 200, {{"message", "IP restrictions saved"}}, kHeader + "127.0.0.1\n"},
        {R"({"ips": "127.0.0.1"})", 400, {{"error", "field \"ips\" must be an array of strings"}},
         kHeader + "127.0.0.1\n"},
        {R"({"ips": [1]})", 400, {{"error", "field \"ips\" must be an array of strings"}}, kHeader + "127.0.0.1\n"},
        {"not json", 400, {{"error", "invalid JSON: malformed request body"}}, kHeader + "127.0.0.1\n"},
    };
    for (const auto& s : steps) {
        expectAnswer(send("PUT", "/api/v1/security/admin/ips", s.body), s.status, s.answer, s.body);
        EXPECT_EQ(root.read(kAllowlist), s.file) << s.body;
    }
    // The listing reflects the last accepted save, not the refused bodies after it.
    expectAnswer(get("/api/v1/security/admin/ips"), 200, {{"ips", {"127.0.0.1"}}}, "list");

    // Nothing stops the administrator from locking this browser out.
    expectAnswer(send("PUT", "/api/v1/security/admin/ips", R"({"ips": ["192.0.2.1"]})"), 200,
                 {{"message", "IP restrictions saved"}}, "lock out");
    // The save succeeds even though the list excludes this peer, and the next request is refused.
    auto after = get("/api/v1/security/admin/ips");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 403);
}

// What the pages ask before a save that could lock them out: the address the server sees
// and whether a proposed list (or the saved one) admits it.
TEST_F(SecurityServer, ClientAddressAndWhetherAListAdmitsIt) {
    start();
    // No ips parameter judges the saved list; an empty or all-blank list admits anyone; entries
    // are split on commas and trimmed (%20 is a space), any one match admits, and an unparsable
    // entry just fails to match.
    struct Case {
        std::string query;
        bool admitted;
    } cases[] = {
        {"", true},  // no saved list: everyone
        {"?ips=", true},
        {"?ips=192.0.2.1", false},
        {"?ips=192.0.2.0/24,%20127.0.0.0/8%20", true},
        {"?ips=127.0.0.1", true},
        {"?ips=2001:db8::1,not-an-address", false},
        {"?ips=,,", true},
    };
    for (const Case& k : cases)
        expectAnswer(get("/api/v1/security/client" + k.query), 200, {{"address", "127.0.0.1"}, {"admitted", k.admitted}},
                     k.query);

    // With a saved list that excludes the peer, the endpoint itself is behind the allowlist and
    // cannot answer.
    root.write(kAllowlist, kHeader + "127.0.0.2\n");
    auto refused = get("/api/v1/security/client");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);  // the saved list is what keeps this peer out
    root.write(kAllowlist, kHeader + "127.0.0.0/8\n");
    expectAnswer(get("/api/v1/security/client"), 200, {{"address", "127.0.0.1"}, {"admitted", true}}, "saved list");
    // A proposed list is judged instead of the saved one, even when the saved one admits the peer.
    expectAnswer(get("/api/v1/security/client?ips=10.0.0.1"), 200, {{"address", "127.0.0.1"}, {"admitted", false}},
                 "proposed list");
}

// Before any save, reading the config returns the default, equal to toJson of
// DefaultFirewallConfig, and writes no file.
TEST_F(SecurityServer, FirewallEndpoints) {
    start();
    expectAnswer(get("/api/v1/security/firewall/status"), 200,
                 {{"status", "(chain not active — click Apply to activate firewall)"}}, "status before apply");
    expectAnswer(get("/api/v1/security/firewall/config"), 200,
                 json::parse(twql::jsonText(twql::security::toJson(twql::security::DefaultFirewallConfig()))),
                 "default config");
    EXPECT_FALSE(std::filesystem::exists(root.path() / kFirewall));

    const std::string config =
        R"({"ports":[{"port":993,"service":"Dovecot","description":"IMAPS","policy":"restrict",)"
        R"("allowed_ips":["192.0.2.0/24","198.51.100.7"]},{"port":25,"service":"Postfix","description":"SMTP",)"
        R"("policy":"allow","allowed_ips":null}]})";
    // The stored file is the canonical text of the decoded body, and reading it back gives JSON
    // equal to what was sent.
    expectAnswer(send("PUT", "/api/v1/security/firewall/config", config), 200, {{"message", "firewall config saved"}},
                 "save");
    auto stored = twql::security::parseFirewallConfig(config);
    ASSERT_TRUE(stored);
    EXPECT_EQ(root.read(kFirewall), twql::security::firewallConfigText(*stored));
    expectAnswer(get("/api/v1/security/firewall/config"), 200, json::parse(config), "stored config");

    // Clears the calls so only the apply's are compared; they match ApplyFirewall's sequence for
    // the two stored ports.
    tools.clearCalls();
    expectAnswer(send("POST", "/api/v1/security/firewall/apply", ""), 200, {{"message", "firewall rules applied"}},
                 "apply");
    std::vector<std::vector<std::string>> want{
        {"-D", "INPUT", "-p", "tcp", "--dport", "993", "-j", "TWQL_FW"},
        {"-D", "INPUT", "-p", "tcp", "--dport", "25", "-j", "TWQL_FW"},
        {"-S", "INPUT"},
        {"-F", "TWQL_FW"},
        {"-X", "TWQL_FW"},
        {"-N", "TWQL_FW"},
        {"-A", "INPUT", "-p", "tcp", "--dport", "993", "-j", "TWQL_FW"},
        {"-A", "TWQL_FW", "-s", "192.0.2.0/24", "-p", "tcp", "--dport", "993", "-j", "ACCEPT"},
        {"-A", "TWQL_FW", "-s", "198.51.100.7", "-p", "tcp", "--dport", "993", "-j", "ACCEPT"},
        {"-A", "TWQL_FW", "-p", "tcp", "--dport", "993", "-j", "DROP"},
        {"-A", "INPUT", "-p", "tcp", "--dport", "25", "-j", "TWQL_FW"},
        {"-A", "TWQL_FW", "-p", "tcp", "--dport", "25", "-j", "RETURN"},
    };
    EXPECT_EQ(tools.calls("iptables"), want);

    tools.setBody("iptables", R"(case "$1" in -D) exit 1 ;; -N) echo "iptables: Chain already exists."; exit 1 ;; esac)");
    // A failing apply answers 500 with ApplyFirewall's message as the error.
    expectAnswer(send("POST", "/api/v1/security/firewall/apply", ""), 500,
                 {{"error", "create chain TWQL_FW: iptables: Chain already exists.: exit status 1"}}, "apply fails");
    // respond gives fixed output, stderr and exit status; the status text drops the trailing line
    // break.
    tools.respond("iptables", "Chain TWQL_FW (2 references)\n", "", 0);
    expectAnswer(get("/api/v1/security/firewall/status"), 200, {{"status", "Chain TWQL_FW (2 references)"}},
                 "status");

    // A body that fails decoding is refused with 400 and the decoder's message.
    expectAnswer(send("PUT", "/api/v1/security/firewall/config", R"({"ports": [{"port": "25"}]})"), 400,
                 {{"error", "field \"ports[0].port\" must be an integer"}}, "bad body");
    // A broken stored file makes both reading the config and applying it answer 500.
    root.write(kFirewall, "{broken");
    for (const char* method : {"GET", "POST"}) {
        auto r = std::string(method) == "GET" ? get("/api/v1/security/firewall/config")
                                              : send("POST", "/api/v1/security/firewall/apply", "");
        ASSERT_TRUE(r) << method;
        EXPECT_EQ(r->status, 500) << method;
        EXPECT_TRUE(json::parse(r->body)["error"].get<std::string>().starts_with("invalid JSON: ")) << r->body;
    }
}

// Start-up applies the saved file only when it exists and decodes: success and failure each log
// one line, and the server still starts; a malformed or missing file logs nothing about the
// firewall and runs no iptables at all.
TEST_F(SecurityServer, SavedFirewallIsAppliedAtStartUp) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        const char* iptablesBody;
        std::string logged;  // "" for no firewall line at all
    } cases[] = {
        {"applied", std::string(R"({"ports":[{"port":25,"policy":"block"},{"port":110}]})"), kQuietIptables,
         "Firewall rules applied (2 ports)"},
        {"fails", std::string(R"({"ports":[{"port":25}]})"),
         R"(case "$1" in -D) exit 1 ;; -N) echo "no chains here"; exit 3 ;; esac)",
         "firewall apply on startup: create chain TWQL_FW: no chains here: exit status 3"},
        {"malformed", std::string("{"), kQuietIptables, ""},
        {"no file", std::nullopt, kQuietIptables, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no config file, an empty log directory and no recorded calls.
        std::filesystem::remove(root.path() / kFirewall);
        std::filesystem::remove_all(root.path() / "var/log");  // each start's log on its own
        if (c.file) root.write(kFirewall, *c.file);
        tools.setBody("iptables", c.iptablesBody);
        tools.clearCalls();
        start();
        std::string log = server->logFile("server.log");
        if (c.logged.empty()) {
            // "irewall" matches both "Firewall" and "firewall".
            EXPECT_EQ(count(log, "irewall"), 0u) << log;
            EXPECT_TRUE(tools.calls("iptables").empty());
        } else {
            EXPECT_EQ(count(log, c.logged), 1u) << log;
            EXPECT_FALSE(tools.calls("iptables").empty());
        }
        // Stops the server before the next case starts another.
        server.reset();
    }
}

// A refused change leaves the env file byte for byte as it was.
TEST_F(SecurityServer, PasswordChange) {
    auto oldHash = twql::auth::hashPassword("old password");
    ASSERT_TRUE(oldHash);
    const std::string envText = "# admin\nADMIN_USER=admin\nADMIN_HASH=" + *oldHash + "\nMAIL_BASE_DIR=/srv/mail\n";
    start(envText);

    auto login = [&](const std::string& password) {
        json body{{"username", "admin"}, {"password", password}};
        auto r = send("POST", "/auth/login", body.dump(), {});
        return r ? r->status : -1;
    };
    auto r = send("POST", "/auth/login", R"({"username":"admin","password":"old password"})", {});
    ASSERT_TRUE(r && r->status == 200);
    httplib::Headers bearer{{"Authorization", "Bearer " + json::parse(r->body)["token"].get<std::string>()}};
    auto change = [&](const std::string& current, const std::string& next) {
        json body{{"current_password", current}, {"new_password", next}};
        return send("POST", "/api/v1/security/admin/password", body.dump(), bearer);
    };

    struct Refusal {
        const char* name;
        std::string current;
        std::string next;
        int status;
        std::string error;
    } refusals[] = {
        {"wrong current", "not the password", "new password", 401, "current password is incorrect"},
        {"seven bytes", "old password", "1234567", 400, "new password must be at least 8 characters"},
        {"beyond bcrypt", "old password", std::string(73, 'x'), 500, "failed to hash password"},
        {"missing", "old password", "", 400, "field \"new_password\" is required"},
    };
    // Seven bytes is too short, 73 bytes exceeds what bcrypt hashes and fails as a server error,
    // and an empty new password counts as missing.
    for (const auto& f : refusals) {
        expectAnswer(change(f.current, f.next), f.status, {{"error", f.error}}, f.name);
        EXPECT_EQ(root.read(kEnv), envText) << f.name;  // byte for byte
    }

    // Taken just before the change; the stored time is seconds since the epoch and must lie within
    // five of it.
    const auto changedNear = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    expectAnswer(change("old password", "12345678"), 200, {{"message", "admin password updated"}}, "eight bytes");
    std::string after = root.read(kEnv);
    std::smatch m;
    // The hash line is replaced in place, the other lines are kept and the change time is appended
    // last.
    ASSERT_TRUE(std::regex_match(after, m,
                                 std::regex("# admin\nADMIN_USER=admin\nADMIN_HASH=(\\S+)\nMAIL_BASE_DIR=/srv/mail\n"
                                            "ADMIN_PASSWORD_CHANGED_AT=(\\d+)\n")))
        << after;
    EXPECT_TRUE(twql::auth::verifyPassword("12345678", m[1].str()));
    EXPECT_NEAR(std::stoll(m[2].str()), changedNear, 5);
    struct stat st {};
    ASSERT_EQ(::stat((root.path() / kEnv).c_str(), &st), 0);
    // The rewritten env file is 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The new password signs in and the old one no longer does.
    EXPECT_EQ(login("12345678"), 200);
    EXPECT_EQ(login("old password"), 401);
    // The token issued before the change is refused everywhere; a new sign-in gets a good one.
    expectAnswer(get("/api/v1/security/admin/ips", bearer), 401, {{"error", "unauthorized"}}, "old token");
    expectAnswer(get("/auth/verify", bearer), 401, {{"error", "invalid token"}}, "old token verify");
    auto fresh = send("POST", "/auth/login", R"({"username":"admin","password":"12345678"})", {});
    ASSERT_TRUE(fresh && fresh->status == 200);
    bearer = {{"Authorization", "Bearer " + json::parse(fresh->body)["token"].get<std::string>()}};
    expectAnswer(get("/auth/verify", bearer), 200, {{"ok", true}}, "new token verify");
    // The endpoint itself now checks against the new password.
    expectAnswer(change("old password", "another one"), 401, {{"error", "current password is incorrect"}}, "old again");
    expectAnswer(change("12345678", "another one"), 200, {{"message", "admin password updated"}}, "new again");
    EXPECT_EQ(login("another one"), 200);
}

// Hand-edited lines ("ADMIN_HASH = …", "export ADMIN_HASH=…", a later duplicate) are the
// key's lines for the reader too: the change replaces them, so the new password is the
// one in force after a restart and the old one never comes back.
TEST_F(SecurityServer, PasswordChangeOverHandEditedLinesSurvivesARestart) {
    auto oldHash = twql::auth::hashPassword("old password");
    auto olderHash = twql::auth::hashPassword("older password");
    ASSERT_TRUE(oldHash && olderHash);
    // Three lines the reader accepts: spaces around =, an export prefix, and a second ADMIN_HASH
    // holding a different hash.
    start("ADMIN_USER = admin\nexport ADMIN_HASH=" + *oldHash + "\nADMIN_HASH = " + *olderHash + "\n");
    auto login = [&](const std::string& password) {
        json body{{"username", "admin"}, {"password", password}};
        auto r = send("POST", "/auth/login", body.dump(), {});
        return r ? r->status : -1;
    };
    // The old password signs in before the change.
    ASSERT_EQ(login("old password"), 200);
    auto before = send("POST", "/auth/login", R"({"username":"admin","password":"old password"})", {});
    ASSERT_TRUE(before && before->status == 200);
    // Kept to be checked again after the restart.
    const httplib::Headers oldBearer{{"Authorization", "Bearer " + json::parse(before->body)["token"].get<std::string>()}};
    json body{{"current_password", "old password"}, {"new_password", "brand new one"}};
    expectAnswer(send("POST", "/api/v1/security/admin/password", body.dump()), 200,
                 {{"message", "admin password updated"}}, "change");
    EXPECT_EQ(login("brand new one"), 200);

    std::string after = root.read(kEnv);
    std::smatch m;
    // The user line stays as written; both hash lines become one plain ADMIN_HASH= line where the
    // first stood, and the change time follows.
    ASSERT_TRUE(std::regex_match(after, m, std::regex("ADMIN_USER = admin\nADMIN_HASH=(\\S+)\nADMIN_PASSWORD_CHANGED_AT=\\d+\n")))
        << after;
    EXPECT_TRUE(twql::auth::verifyPassword("brand new one", m[1].str()));

    server.reset();
    // Restarts over the same env file without writing it anew.
    start(std::nullopt);
    EXPECT_EQ(login("brand new one"), 200);
    // The change's time is kept with the hash: the earlier token stays refused after a restart.
    expectAnswer(get("/auth/verify", oldBearer), 401, {{"error", "invalid token"}}, "old token");
    // Neither earlier hash comes back after the restart.
    EXPECT_EQ(login("old password"), 401);
    EXPECT_EQ(login("older password"), 401);
}

// A line the file holds for a variable that is no setting of ours (LD_PRELOAD here) and
// the settings it does hold never reach the tools run as root: the start-up firewall
// apply's iptables sees the environment the server was started with.
TEST_F(SecurityServer, EnvFileValuesDoNotReachChildProcesses) {
    // A stored config makes the start-up apply run iptables as the server starts.
    root.write(kFirewall, R"({"ports":[{"port":25}]})");
    std::string seen = (root.path() / "iptables-env").string();
    // The script records both variables, ${X-unset} printing unset only when the variable is
    // absent from its environment, then behaves as the quiet body.
    tools.setBody("iptables", "printf '%s|%s\\n' \"${LD_PRELOAD-unset}\" \"${MAIL_BASE_DIR-unset}\" >> '" + seen +
                                  "'\n" + kQuietIptables);
    // Both variables appear in the env file the server reads.
    start("MAIL_BASE_DIR=/srv/mail\nLD_PRELOAD=/nonexistent/twql-test.so\n");
    EXPECT_TRUE(server->logFile("server.log").find("Firewall rules applied (1 ports)") != std::string::npos)
        << server->logFile("server.log");
    std::string lines = twql::test::readFile(seen);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.find("/nonexistent"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("/srv/mail"), std::string::npos) << lines;
    // The first recorded call saw neither variable at all, not even as empty.
    EXPECT_EQ(lines.substr(0, lines.find('\n')), "unset|unset");
}
