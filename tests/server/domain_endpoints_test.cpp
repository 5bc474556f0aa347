// POST/GET/DELETE /api/v1/domains through the real binary on a real database: the row, the
// mail directory and the sender transports kept in step, with stand-in Postfix tools whose
// calls, and the files written under a temporary root, are checked.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ops/server_ips.h"
#include "support/fake_tools.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

using nlohmann::json;
using twql::test::FakeTools;
using twql::test::ServerProcess;
using twql::test::TempDir;
using Calls = std::vector<std::pair<std::string, std::vector<std::string>>>;

namespace {

// Sent with every domain request; the 2xx and 4xx answers expected below assume it passes the
// server's key check, so that only the body or the id is judged.
const httplib::Headers kAuth = {{"X-API-Key", "test-api-key"}};
// Written to master.cf before each server start; tests compare the file afterwards with exactly
// this text plus the appended transport entries, so its bytes matter.
constexpr const char* kBaseMaster = "smtp      inet  n       -       y       -       -       smtpd\n";
// Paths are relative to the temporary root, which the server uses as its filesystem root: tool
// calls still name /etc/postfix/sender_transport while the file lands under the root.
constexpr const char* kMap = "etc/postfix/sender_transport";
constexpr const char* kMaster = "etc/postfix/master.cf";
// Expected from postconf only while at least one domain has an outgoing address (see
// transportCalls).
const std::vector<std::string> kPostconfArgs = {
    "-e", "sender_dependent_default_transport_maps = hash:/etc/postfix/sender_transport"};

std::string transportEntry(const std::string& name, const std::string& option) {
    return "\n" + name + " unix - - n - - smtp\n    -o " + option + "\n";
}

// Exact tool calls, in order, after the map is rewritten: postconf comes first only when some
// domain has an address, then postmap on the map and a postfix reload; with false there are just
// the last two.
Calls transportCalls(bool withAddresses) {
    Calls calls;
    if (withAddresses) calls.push_back({"postconf", kPostconfArgs});
    calls.push_back({"postmap", {"/etc/postfix/sender_transport"}});
    calls.push_back({"postfix", {"reload"}});
    return calls;
}

class DomainEndpoints : public twql::test::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        schemaPool();
        for (const char* tool : {"postconf", "postmap", "postfix"}) tools.add(tool);
        root.write(kMaster, kBaseMaster);
        auto env = twql::test::baseServerEnv(twql::test::freePort(), dbUrl());
        env["PATH"] = tools.dir().string() + ":/usr/bin:/bin";
        // The third argument is the environment-file content, empty here; all settings come from
        // env.
        server = std::make_unique<ServerProcess>(root, env, std::string());
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(server->waitReady()) << server->stderrText();
    }
    void TearDown() override {
        // The server is stopped first, while its database still exists.
        server.reset();
        DatabaseTest::TearDown();
    }

    // Status and parsed body, or -1 with null JSON when no answer arrives; the body must be JSON,
    // since json::parse throws otherwise.
    std::pair<int, json> create(const json& body) {
        auto r = server->client()->Post("/api/v1/domains", kAuth, body.dump(), "application/json");
        if (!r) return {-1, {}};
        return {r->status, json::parse(r->body)};
    }
    // The id is appended to the path as given, so callers can pass text that is not a number.
    std::pair<int, json> remove(const std::string& id) {
        auto r = server->client()->Delete("/api/v1/domains/" + id, kAuth);
        if (!r) return {-1, {}};
        return {r->status, json::parse(r->body)};
    }
    // Records a failure unless the answer is 200; null JSON when no answer arrives.
    json list() {
        auto r = server->client()->Get("/api/v1/domains", kAuth);
        EXPECT_TRUE(r && r->status == 200);
        return r ? json::parse(r->body) : json();
    }
    // Mail directory the server creates for a domain, under the temporary root.
    std::filesystem::path domainDir(const std::string& name) const {
        return root.path() / "var/mail/vhosts" / name;
    }
    bool exists(const char* rel) const { return std::filesystem::exists(root.path() / rel); }

    // Every file and directory under the root with its content, leaving out the server's
    // own output and logs.
    std::map<std::string, std::string> snapshot() const {
        // Directories map to "<dir>", so an added empty directory also changes the snapshot.
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root.path())) {
            std::string rel = std::filesystem::relative(e.path(), root.path()).string();
            // These change while the server runs, so a before/after comparison would differ even
            // when a request wrote nothing.
            if (rel.starts_with("server.") || rel.starts_with("var/log")) continue;
            files[rel] = e.is_regular_file() ? twql::test::readFile(e.path()) : "<dir>";
        }
        return files;
    }

    // Declared before server, so member destruction removes the server first and the directory
    // last.
    TempDir root;
    FakeTools tools;
    std::unique_ptr<ServerProcess> server;
};

}  // namespace

TEST_F(DomainEndpoints, AutoCreateThenDeleteKeepsRowDirectoryAndMapInStep) {
    // No domain uses any address yet: "auto" takes the host's first address, or none.
    std::vector<std::string> hostIPs = twql::ops::GetServerIPs();
    // With no host address, "auto" yields an empty outgoing_ip, no map line and no transport.
    const std::string want = hostIPs.empty() ? "" : hostIPs.front();
    std::string transport = "smtp_" + want;
    for (char& c : transport)
        if (c == '.') c = '_';

    // Raw Post rather than create(), so the body can also be read as ordered_json.
    auto r = server->client()->Post("/api/v1/domains", kAuth, R"({"name": "example.com", "outgoing_ip": "auto"})",
                                    "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << r->body;
    std::vector<std::string> keys;
    // ordered_json keeps the keys in the order they were sent, while plain json sorts them; this
    // is what checks the answer's field order.
    auto ordered = nlohmann::ordered_json::parse(r->body);
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "active", "outgoing_ip", "created_at"}));
    json created = json::parse(r->body);
    EXPECT_EQ(created["name"], "example.com");
    EXPECT_EQ(created["active"], true);
    EXPECT_EQ(created["outgoing_ip"], want);
    EXPECT_TRUE(created["id"].is_number_integer());
    EXPECT_TRUE(created["created_at"].is_string());
    // Kept as text for the SQL insert and the DELETE path.
    const std::string id = std::to_string(created["id"].get<int64_t>());

    struct stat st {};
    // stat rather than std::filesystem, so the owner and group can be read.
    ASSERT_EQ(::stat(domainDir("example.com").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 5000u);
    EXPECT_EQ(st.st_gid, 5000u);
    if (want.empty()) {
        EXPECT_EQ(root.read(kMap), "");
        EXPECT_EQ(root.read(kMaster), kBaseMaster);
    } else {
        // One map line per domain: "@" and the name, a tab, then the transport.
        EXPECT_EQ(root.read(kMap), "@example.com\t" + transport + "\n");
        EXPECT_EQ(root.read(kMaster),
                  std::string(kBaseMaster) + transportEntry(transport, "smtp_bind_address=" + want));
    }
    EXPECT_EQ(tools.allCalls(), transportCalls(!want.empty()));

    json listed = list();
    ASSERT_EQ(listed["domains"].size(), 1u);
    EXPECT_EQ(listed["domains"][0], created);

    // Mail and mailboxes of the domain go with it.
    root.write("var/mail/vhosts/example.com/info/cur/1.msg", "mail");
    // After the delete the mailbox count must be 0: the domain's mailboxes are removed with it.
    execSql("INSERT INTO mailboxes (domain_id, username, password) VALUES (" + id + ", 'info', 'x')");
    const std::string masterBefore = root.read(kMaster);
    // Only the calls made by the delete are compared below.
    tools.clearCalls();

    auto [deleted, message] = remove(id);
    EXPECT_EQ(deleted, 200);
    EXPECT_EQ(message, json({{"message", "deleted"}}));
    EXPECT_FALSE(std::filesystem::exists(domainDir("example.com")));
    // Only the domain's own directory goes; the base directory stays.
    EXPECT_TRUE(std::filesystem::exists(root.path() / "var/mail/vhosts"));
    EXPECT_EQ(root.read(kMap), "");
    EXPECT_EQ(root.read(kMaster), masterBefore);  // transports are only ever added
    // The emptied map is still rebuilt and Postfix reloaded, but without postconf, as no address
    // remains.
    EXPECT_EQ(tools.allCalls(), transportCalls(false));
    EXPECT_EQ(list(), json({{"domains", json::array()}}));
    auto left = pool()->queryRow("SELECT count(*) FROM mailboxes");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->int64(0, 0), 0);

    auto [again, notFound] = remove(id);
    EXPECT_EQ(again, 404);
    EXPECT_EQ(notFound, json({{"error", "domain not found"}}));
    // "1.5" and "12x" are not whole numbers and get 400 before any lookup; "" leaves the path
    // ending in "/".
    for (const char* bad : {"abc", "1.5", "", "12x"}) {
        auto r = server->client()->Delete(std::string("/api/v1/domains/") + bad, kAuth);
        ASSERT_TRUE(r);
        if (std::string(bad).empty()) continue;  // no route: the router's 404
        EXPECT_EQ(r->status, 400) << bad;
        EXPECT_EQ(json::parse(r->body), json({{"error", "invalid id"}})) << bad;
    }
}

// The result depends on the host's addresses, so the test runs only with exactly one.
TEST_F(DomainEndpoints, AutoWithOneHostAddressTakesItWhateverTheCounts) {
    std::vector<std::string> hostIPs = twql::ops::GetServerIPs();
    if (hostIPs.size() != 1) GTEST_SKIP() << "needs exactly one non-loopback IPv4 address";
    // Two domains already use the only address, so "auto" has no other address to pick.
    ASSERT_EQ(create({{"name", "a.example"}, {"outgoing_ip", hostIPs[0]}}).first, 201);
    ASSERT_EQ(create({{"name", "b.example"}, {"outgoing_ip", hostIPs[0]}}).first, 201);
    auto [status, created] = create({{"name", "c.example"}, {"outgoing_ip", "auto"}});
    ASSERT_EQ(status, 201);
    EXPECT_EQ(created["outgoing_ip"], hostIPs[0]);
}

TEST_F(DomainEndpoints, ExplicitAddressesGiveExactMapAndEntries) {
    // Colons also become underscores, so 2001:db8::5 gives smtp_2001_db8__5 (the double colon
    // gives two underscores), and an IPv6 address binds with smtp_bind_address6.
    ASSERT_EQ(create({{"name", "b.example"}, {"outgoing_ip", "2001:db8::5"}}).first, 201);
    ASSERT_EQ(create({{"name", "a.example"}, {"outgoing_ip", "192.0.2.50"}}).first, 201);
    ASSERT_EQ(create({{"name", "c.example"}, {"outgoing_ip", "192.0.2.50"}}).first, 201);
    ASSERT_EQ(create({{"name", "x.Example.COM"}}).first, 201);  // stored as received, no address

    // Lines come in name order, not creation order (b.example was created first), and the domain
    // without an address gets no line.
    EXPECT_EQ(root.read(kMap),
              "@a.example\tsmtp_192_0_2_50\n"
              "@b.example\tsmtp_2001_db8__5\n"
              "@c.example\tsmtp_192_0_2_50\n");
    EXPECT_EQ(root.read(kMaster), std::string(kBaseMaster) +
                                      transportEntry("smtp_2001_db8__5", "smtp_bind_address6=2001:db8::5") +
                                      transportEntry("smtp_192_0_2_50", "smtp_bind_address=192.0.2.50"));
    EXPECT_TRUE(std::filesystem::is_directory(domainDir("x.Example.COM")));

    // The list comes back in name order: by id, b.example would come first.
    json names = json::array();
    json listed = list();
    for (const auto& d : listed["domains"]) names.push_back(d["name"]);
    EXPECT_EQ(names, json({"a.example", "b.example", "c.example", "x.Example.COM"}));
}

TEST_F(DomainEndpoints, BadBodiesAndAddressesAreRefused) {
    // The address check is exact, with no trimming: the wrong case in "Auto", a three-part
    // "1.2.3", and a trailing space or newline are all refused.
    const std::pair<std::string, std::string> cases[] = {
        {"not json", "invalid JSON: malformed request body"},
        {R"({"outgoing_ip": "auto"})", "field \"name\" is required"},
        {R"({"name": ""})", "field \"name\" is required"},
        {R"({"name": 5})", "field \"name\" must be a string"},
        {R"({"name": "a.example", "outgoing_ip": "Auto"})", "outgoing_ip must be empty, \"auto\" or an IP address"},
        {R"({"name": "a.example", "outgoing_ip": "1.2.3"})", "outgoing_ip must be empty, \"auto\" or an IP address"},
        {R"({"name": "a.example", "outgoing_ip": "192.0.2.1 "})",
         "outgoing_ip must be empty, \"auto\" or an IP address"},
        {R"({"name": "a.example", "outgoing_ip": "192.0.2.1\n"})",
         "outgoing_ip must be empty, \"auto\" or an IP address"},
        // A NUL byte is refused by the body binder, before any field check.
        {R"({"name": "a.example", "outgoing_ip": "192.0.2.1\u0000x"})",
         "field \"outgoing_ip\" must not contain a NUL byte"},
    };
    for (const auto& [body, error] : cases) {
        auto r = server->client()->Post("/api/v1/domains", kAuth, body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << body;
        EXPECT_EQ(json::parse(r->body), json({{"error", error}})) << body;
    }
    EXPECT_EQ(list(), json({{"domains", json::array()}}));
    // No refused body may reach the transport step.
    EXPECT_TRUE(tools.allCalls().empty());
}

// Names reach a directory path, the transport map and master.cf: every hostile one must be
// refused by the host-name check before anything is written or run.
TEST_F(DomainEndpoints, HostileNamesAreRefusedAndTouchNothing) {
    // The base directory and an empty map exist beforehand, so any write into them shows in the
    // snapshot.
    std::filesystem::create_directories(root.path() / "var/mail/vhosts");
    root.write(kMap, "");
    const auto before = snapshot();
    // Names with CR or LF could otherwise add forged lines to the map; the 300-character name hits
    // the 253 total limit before any per-label limit.
    const std::pair<std::string, std::string> cases[] = {
        {"../x", "hostname: contains '..'"},
        {"..", "hostname: contains '..'"},
        {"a/b", "hostname: contains separator or control char"},
        {"x\ny", "hostname: contains separator or control char"},
        {"x\r\n@evil\tsmtp_1_2_3_4", "hostname: contains separator or control char"},
        {"x;rm", "hostname: label contains invalid character"},
        {"$(id)", "hostname: label contains invalid character"},
        {std::string("a\0b", 3), "field \"name\" must not contain a NUL byte"},  // refused by the body binder
        {std::string(300, 'a'), "hostname: too long (max 253 chars)"},
        {std::string(64, 'a') + ".example.com", "hostname: label too long (max 63 chars)"},
        {".example.com", "hostname: empty label"},
        {"example.com.", "hostname: empty label"},
        {"-x.example", "hostname: label may not start or end with '-'"},
    };
    for (const auto& [name, error] : cases) {
        // Each name is tried with no address, "auto" and an explicit address, so the name check
        // must come first whichever address path would follow.
        for (const char* ip : {"", "auto", "192.0.2.9"}) {
            auto [status, answer] = create({{"name", name}, {"outgoing_ip", ip}});
            // dump() prints the name escaped, so control characters stay readable in failure
            // output.
            EXPECT_EQ(status, 400) << json(name).dump();
            EXPECT_EQ(answer, json({{"error", error}})) << json(name).dump();
        }
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(tools.allCalls().empty());
    EXPECT_EQ(list(), json({{"domains", json::array()}}));
}

// The second insert fails on the unique name before the directory or the transports are touched,
// so the answer is 500 and nothing changes, although its address differs.
TEST_F(DomainEndpoints, DuplicateNameIsDatabaseErrorAndChangesNothing) {
    ASSERT_EQ(create({{"name", "a.example"}, {"outgoing_ip", "192.0.2.50"}}).first, 201);
    root.write("var/mail/vhosts/a.example/keep", "mail");
    const auto before = snapshot();
    tools.clearCalls();

    auto [status, answer] = create({{"name", "a.example"}, {"outgoing_ip", "192.0.2.51"}});
    EXPECT_EQ(status, 500);
    // Only PostgreSQL's fixed wording is matched; the rest of the message names the constraint.
    EXPECT_NE(answer["error"].get<std::string>().find("duplicate key value violates unique constraint"),
              std::string::npos)
        << answer;
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(tools.allCalls().empty());
}

TEST_F(DomainEndpoints, DirectoryFailureRemovesTheRowAgain) {
    // A regular file where the base directory should be makes directory creation fail after the
    // row is inserted.
    root.write("var/mail/vhosts", "a file where the base directory should be");
    auto [status, answer] = create({{"name", "a.example"}, {"outgoing_ip", "192.0.2.50"}});
    EXPECT_EQ(status, 500);
    EXPECT_EQ(answer, json({{"error", "domain dir creation failed"}}));
    // The inserted row is removed again, so the list stays empty.
    EXPECT_EQ(list(), json({{"domains", json::array()}}));
    // The map is not even created: the failure stops before the transport step.
    EXPECT_FALSE(exists(kMap));
    EXPECT_TRUE(tools.allCalls().empty());
}

TEST_F(DomainEndpoints, SuspendAndResumeSetOnlyTheFlagAndAreAudited) {
    // Rows are inserted directly in SQL, so no directory or transport exists, and none may appear.
    execSql("INSERT INTO domains (name, outgoing_ip) VALUES ('example.com', '')");
    execSql("INSERT INTO mailboxes (domain_id, username, password) SELECT id, 'ann', 'x' FROM domains");
    json before = list()["domains"][0];
    const std::string path = "/api/v1/domains/" + std::to_string(before["id"].get<int64_t>());
    // Parsed without exceptions, so a non-JSON answer becomes a discarded value instead of
    // throwing; the "not json" case checks only the status.
    auto patch = [&](const std::string& body) -> std::pair<int, json> {
        auto r = server->client()->Patch(path, kAuth, body, "application/json");
        if (!r) return {-1, {}};
        return {r->status, json::parse(r->body, nullptr, false)};
    };
    // Reads the view's combined flag: a mailbox counts as active only while both its own flag and
    // its domain's are true.
    auto mailboxActiveForPolicy = [&] {
        auto r = pool()->queryRow("SELECT mailbox_active AND domain_active FROM effective_mailbox_config");
        EXPECT_TRUE(r) << r.error().message;
        return r && r->boolean(0, 0);
    };
    auto files = snapshot();
    tools.clearCalls();

    auto [status, suspended] = patch(R"({"active":false})");
    EXPECT_EQ(status, 200) << suspended.dump();
    json expected = before;
    expected["active"] = false;
    // The answer equals the earlier listing except for active: id, name, address and created_at
    // are unchanged.
    EXPECT_EQ(suspended, expected);
    EXPECT_EQ(list()["domains"][0], expected);
    EXPECT_FALSE(mailboxActiveForPolicy());

    auto [again, resumed] = patch(R"({"active":true})");
    EXPECT_EQ(again, 200);
    EXPECT_EQ(resumed, before);
    EXPECT_TRUE(mailboxActiveForPolicy());

    // The body must hold exactly "active" as a boolean: 1 is refused, and other fields are refused
    // even beside a valid active.
    for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
             {R"({"active":1})", R"(field "active" must be a boolean)"},
             {R"({"active":true,"name":"other.org"})", R"(field "name" is not allowed)"},
             {R"({"outgoing_ip":""})", R"(field "outgoing_ip" is not allowed)"},
             {R"({})", R"(field "active" is required)"},
             {"not json", ""},
         }) {
        auto [code, answer] = patch(body);
        EXPECT_EQ(code, 400) << body;
        if (!error.empty()) {
            EXPECT_EQ(answer, json({{"error", error}})) << body;
        }
    }
    // None of the refused bodies changed the row.
    EXPECT_EQ(list()["domains"][0], before);

    // The body is compared as raw text, so its compact form is checked too.
    auto gone = server->client()->Patch("/api/v1/domains/999999", kAuth, R"({"active":false})", "application/json");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(gone->body, R"({"error":"domain not found"})");

    // No file is written and no tool is run: the mail services read the flag at each lookup.
    EXPECT_EQ(snapshot(), files);
    EXPECT_TRUE(tools.allCalls().empty());
    auto audited = pool()->exec("SELECT status_code FROM audit_logs WHERE method = 'PATCH' ORDER BY id");
    ASSERT_TRUE(audited);
    std::vector<std::string> codes;
    for (int i = 0; i < audited->rows(); ++i) codes.push_back(audited->text(i, 0));
    // Every PATCH is audited in request order, refusals included: two successes, five 400s and the
    // 404.
    EXPECT_EQ(codes, (std::vector<std::string>{"200", "200", "400", "400", "400", "400", "400", "404"}));
}
