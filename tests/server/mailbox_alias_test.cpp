// Mailbox and alias endpoints through the real binary on a fresh database: the answers
// byte for byte, the stored credential, the Maildir on disk, hostile names, and the audit
// rows of changing calls.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/bcrypt.h"
#include "core/process.h"
#include "support/fake_tools.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using twql::test::FakeTools;
using twql::test::ServerProcess;
using twql::test::TempDir;

namespace {

// Debian's location; named in full so a stand-in on PATH can never answer for it.
constexpr const char* kDoveadm = "/usr/bin/doveadm";


// Given to the server as ADMIN_USER and, hashed in SetUp, as ADMIN_HASH; the audit test logs in
// with them.
constexpr const char* kAdmin = "admin";
constexpr const char* kAdminPassword = "admin password for tests";
// Requests sent with this header are audited with the actor api_key.
const httplib::Headers kApiKey = {{"X-API-Key", "test-api-key"}};

// One reply. Status -1 with an empty body means no response arrived.
struct Answer {
    int status = -1;
    std::string body;
    // Parsing never throws; a body that is not JSON gives a discarded value, which compares
    // unequal to any expected object.
    json value() const { return json::parse(body, nullptr, false); }
};

class MailboxAliasServer : public twql::test::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(schemaPool());
        auto hash = twql::auth::hashPassword(kAdminPassword);
        ASSERT_TRUE(hash);
        auto env = twql::test::baseServerEnv(twql::test::freePort(), dbUrl());
        env["ADMIN_USER"] = kAdmin;
        env["ADMIN_HASH"] = *hash;
        // Stand-ins for shells and mail tools: none of them may be run by these endpoints.
        for (const char* t : {"sh", "bash", "id", "touch", "rm", "postconf", "postmap", "postfix", "doveadm"})
            tools.add(t);
        env["PATH"] = tools.dir().string() + ":/usr/bin:/bin";
        server = std::make_unique<ServerProcess>(root, env, std::string());
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(server->waitReady()) << server->stderrText();
        // Drops any calls made while the server started.
        tools.clearCalls();
        // Inserted straight into the table, so it makes no audit row and no tool call.
        exampleID = domain("example.org");
    }
    void TearDown() override {
        server.reset();
        DatabaseTest::TearDown();
    }

    int64_t domain(const std::string& name) {
        // Returns the new id, or 0 after recording a failed insert.
        auto r = pool()->queryRow("INSERT INTO domains (name) VALUES ($1) RETURNING id", twql::db::Params().text(name));
        EXPECT_TRUE(r) << r.error().message;
        return r ? r->int64(0, 0) : 0;
    }
    // Dispatches on method, with any other value sent as GET, and keeps each body in answers so
    // later checks can search every reply. The default headers authenticate with the API key.
    Answer call(const std::string& method, const std::string& path, const std::string& body = "",
                const httplib::Headers& headers = kApiKey) {
        auto c = server->client();
        auto send = [&] {
            if (method == "POST") return c->Post(path, headers, body, "application/json");
            if (method == "PATCH") return c->Patch(path, headers, body, "application/json");
            if (method == "DELETE") return c->Delete(path, headers);
            return c->Get(path, headers);
        };
        httplib::Result r = send();
        // No response gives Answer's defaults, status -1, and nothing is kept.
        if (!r) return {};
        answers.push_back(r->body);
        return {r->status, r->body};
    }
    Answer createMailbox(const json& body) { return call("POST", "/api/v1/mailboxes", body.dump()); }
    json mailboxBody(const std::string& user, const std::string& password, int64_t domainID = 0) {
        // A domainID of 0 means example.org.
        return {{"domain_id", domainID ? domainID : exampleID}, {"username", user}, {"password", password}};
    }
    // The stored credential of a mailbox, read behind the server's back.
    std::string storedCredential(int64_t id) {
        // Read through the test's own pool, so the check does not depend on what any answer shows.
        auto r = pool()->queryRow("SELECT password FROM mailboxes WHERE id = $1", twql::db::Params().int64(id));
        EXPECT_TRUE(r) << r.error().message;
        return r ? r->text(0, 0) : std::string();
    }
    int64_t count(const std::string& sql) {
        auto r = pool()->queryRow(sql);
        EXPECT_TRUE(r) << r.error().message;
        // -1 marks a failed query, after the failure is recorded.
        return r ? r->int64(0, 0) : -1;
    }
    // Where the server puts domain directories and Maildirs under the test root.
    fs::path mail(const std::string& rel) const { return root.path() / "var/mail/vhosts" / rel; }
    // Every path below the test root, relative: proof of what was written where.
    std::vector<std::string> tree() const {
        // Sorted, so two snapshots compare equal whatever order the directory walk gives.
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root.path()))
            out.push_back(e.path().lexically_relative(root.path()).string());
        std::sort(out.begin(), out.end());
        return out;
    }
    void expectNoAnswerContains(const std::string& secret) const {
        // Searches every body recorded by call() so far, not only the last one.
        for (const auto& a : answers) EXPECT_EQ(a.find(secret), std::string::npos) << a;
    }

    FakeTools tools;
    TempDir root;
    std::unique_ptr<ServerProcess> server;
    int64_t exampleID = 0;
    std::vector<std::string> answers;  // every body the server gave
};

void expectVmailDir(const fs::path& p) {
    // Mode must be exactly 0700; owner and group 5000 are checked only when running as root, the
    // only case in which ownership can be handed to another user. A failed stat ends this helper,
    // not the calling test.
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    if (::geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 5000u) << p;
        EXPECT_EQ(st.st_gid, 5000u) << p;
    }
}

}  // namespace

TEST_F(MailboxAliasServer, MailboxLifecycle) {
    const std::string password = "first secret password";
    // Creation, storage, listing, password reset and deletion of one mailbox, with every answer
    // checked.
    Answer made = createMailbox(mailboxBody("alice@example.org", password));
    ASSERT_EQ(made.status, 201) << made.body;
    ordered_json record = ordered_json::parse(made.body);
    std::vector<std::string> keys;
    for (auto& [k, v] : record.items()) keys.push_back(k);
    // Key order of the create answer, checked with ordered_json because plain json keeps its keys
    // sorted.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "domain_id", "username", "quota", "active", "created_at"}));
    EXPECT_EQ(record["domain_id"], exampleID);
    EXPECT_EQ(record["username"], "alice");  // the domain part is not stored
    EXPECT_EQ(record["quota"], 0);           // absent: 0, not the mailbox defaults
    EXPECT_EQ(record["active"], true);
    int64_t id = record["id"];

    // The domain directory, the Maildir and its cur, new and tmp subdirectories all exist with the
    // Maildir mode.
    for (const char* d : {"example.org", "example.org/alice", "example.org/alice/cur", "example.org/alice/new",
                          "example.org/alice/tmp"})
        expectVmailDir(mail(d));

    std::string stored = storedCredential(id);
    // 71 = 11 bytes of the {BLF-CRYPT} prefix plus a 60-byte bcrypt hash, so substr(11) strips the
    // prefix before verifying. The $2a$10$ start fixes the variant and a cost of 10.
    EXPECT_EQ(stored.size(), 71u) << stored;
    ASSERT_TRUE(stored.starts_with("{BLF-CRYPT}$2a$10$")) << stored;
    EXPECT_TRUE(twql::auth::verifyPassword(password, stored.substr(11)));
    // Dovecot itself must accept the stored credential (its SQL passdb hands it over as is).
    if (twql::lookPath(kDoveadm)) {
        EXPECT_TRUE(twql::runOutput({kDoveadm, "pw", "-t", stored, "-p", password}, twql::OutputMode::Combined));
        EXPECT_FALSE(twql::runOutput({kDoveadm, "pw", "-t", stored, "-p", "not it"}, twql::OutputMode::Combined));
    } else {
        ADD_FAILURE() << kDoveadm << " is missing: the test script installs dovecot-core";
    }

    Answer list = call("GET", "/api/v1/mailboxes");
    ASSERT_EQ(list.status, 200);
    // The list holds exactly the created record, byte for byte.
    EXPECT_EQ(list.body, R"({"mailboxes":[)" + made.body + "]}");

    const std::string second = "second secret password";
    Answer reset =
        call("PATCH", "/api/v1/mailboxes/" + std::to_string(id) + "/password", json{{"password", second}}.dump());
    EXPECT_EQ(reset.status, 200);
    EXPECT_EQ(reset.body, R"({"message":"password updated"})");
    std::string restored = storedCredential(id);
    // A reset stores a new hash that verifies the second password and not the first.
    EXPECT_NE(restored, stored);
    EXPECT_TRUE(twql::auth::verifyPassword(second, restored.substr(11)));
    EXPECT_FALSE(twql::auth::verifyPassword(password, restored.substr(11)));

    Answer del = call("DELETE", "/api/v1/mailboxes/" + std::to_string(id));
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.body, R"({"message":"deleted"})");
    // Deletion removes the mailbox's Maildir but leaves the domain directory.
    EXPECT_FALSE(fs::exists(mail("example.org/alice")));
    EXPECT_TRUE(fs::exists(mail("example.org")));

    Answer again = call("DELETE", "/api/v1/mailboxes/" + std::to_string(id));
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, R"({"error":"mailbox not found"})");
    Answer resetGone =
        call("PATCH", "/api/v1/mailboxes/" + std::to_string(id) + "/password", json{{"password", second}}.dump());
    // A reset on a deleted mailbox answers 500, not 404, with the same message.
    EXPECT_EQ(resetGone.status, 500);
    EXPECT_EQ(resetGone.body, R"({"error":"mailbox not found"})");
    Answer empty = call("GET", "/api/v1/mailboxes");
    EXPECT_EQ(empty.body, R"({"mailboxes":[]})");

    // No answer ever held either password, the hash prefixes or a password key.
    for (const auto& secret : {password, second, std::string("BLF-CRYPT"), std::string("$2b$"), std::string("$2a$"),
                               std::string("password\"")})
        expectNoAnswerContains(secret);
    EXPECT_TRUE(tools.allCalls().empty());
}

TEST_F(MailboxAliasServer, MailboxListIsOrderedByLocalPartAcrossDomains) {
    // A second domain whose name sorts before example.org, so ordering by domain would give bob,
    // amy, zed instead of the expected order.
    int64_t other = domain("aaa.example");
    ASSERT_EQ(createMailbox(mailboxBody("zed", "pw-zed")).status, 201);
    ASSERT_EQ(createMailbox(mailboxBody("amy", "pw-amy")).status, 201);
    json withQuota = mailboxBody("bob", "pw-bob", other);
    // Above 2^32, so a 32-bit quota would not come back unchanged.
    withQuota["quota"] = 5368709120;
    Answer bob = createMailbox(withQuota);
    ASSERT_EQ(bob.status, 201);
    EXPECT_EQ(bob.value()["quota"], 5368709120);
    expectVmailDir(mail("aaa.example/bob/new"));

    json list = call("GET", "/api/v1/mailboxes").value();
    std::vector<std::string> users;
    for (const auto& m : list["mailboxes"]) {
        users.push_back(m["username"]);
        EXPECT_FALSE(m.contains("password"));
    }
    // Local part order, whatever the domain.
    EXPECT_EQ(users, (std::vector<std::string>{"amy", "bob", "zed"}));
    for (const char* pw : {"pw-zed", "pw-amy", "pw-bob", "BLF-CRYPT"}) expectNoAnswerContains(pw);
}

TEST_F(MailboxAliasServer, MailboxCreationRefusals) {
    ASSERT_EQ(createMailbox(mailboxBody("taken", "pw")).status, 201);
    // Snapshot after one good creation; the refusals below must leave it exactly like this.
    auto before = tree();
    struct Case {
        std::string what;
        std::string body;
        int status;
        std::string error;
    } cases[] = {
        {"not JSON", "{", 400, ""},
        {"no domain", json{{"username", "a"}, {"password", "p"}}.dump(), 400, R"(field "domain_id" is required)"},
        {"domain 0", json{{"domain_id", 0}, {"username", "a"}, {"password", "p"}}.dump(), 400,
         R"(field "domain_id" is required)"},
        {"no username", json{{"domain_id", exampleID}, {"password", "p"}}.dump(), 400,
         R"(field "username" is required)"},
        {"empty password", mailboxBody("a", "").dump(), 400, R"(field "password" is required)"},
        {"unknown domain", mailboxBody("a", "p", 999999).dump(), 404, "domain not found"},
        {"domain in other case", mailboxBody("a@Example.org", "p").dump(), 400,
         R"(username domain "Example.org" does not match domain_id (example.org))"},
        {"two @", mailboxBody("a@b@example.org", "p").dump(), 400,
         R"(username domain "b@example.org" does not match domain_id (example.org))"},
        {"quoted other domain", mailboxBody("a@x\"\n.example", "p").dump(), 400,
         R"(username domain "x\"\n.example" does not match domain_id (example.org))"},
        {"empty local part", mailboxBody("@example.org", "p").dump(), 400, "username local part is empty"},
        {"dot dot", mailboxBody("..", "p").dump(), 400, "username contains invalid characters"},
        {"double dot inside", mailboxBody("a..b", "p").dump(), 400, "username contains invalid characters"},
        {"slash", mailboxBody("a/b", "p").dump(), 400, "username contains invalid characters"},
        {"parent path", mailboxBody("../../etc", "p").dump(), 400, "username contains invalid characters"},
        {"backslash", mailboxBody("a\\b", "p").dump(), 400, "username contains invalid characters"},
        // NUL bytes are refused by the body binder, before any field check.
        {"NUL", mailboxBody(std::string("a\0b", 3), "p").dump(), 400, "field \"username\" must not contain a NUL byte"},
        {"73-byte password", mailboxBody("long", std::string(73, 'x')).dump(), 500, "password hash failed"},
        {"NUL in password", mailboxBody("nul", std::string("a\0b", 3)).dump(), 400,
         "field \"password\" must not contain a NUL byte"},
        {"single dot", mailboxBody(".", "p").dump(), 500, "maildir creation failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = call("POST", "/api/v1/mailboxes", c.body);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (!c.error.empty())
            EXPECT_EQ(a.value(), json({{"error", c.error}}));
        else
            EXPECT_TRUE(a.value().contains("error")) << a.body;
    }
    Answer dup = createMailbox(mailboxBody("taken@example.org", "pw"));
    EXPECT_EQ(dup.status, 500);
    EXPECT_NE(dup.body.find("duplicate key value violates unique constraint"), std::string::npos) << dup.body;

    EXPECT_EQ(count("SELECT count(*) FROM mailboxes"), 1);  // "." was inserted, then removed again
    // The file tree is unchanged, so no refused request left a directory behind.
    EXPECT_EQ(tree(), before);
    EXPECT_TRUE(tools.allCalls().empty());
}

TEST_F(MailboxAliasServer, LocalPartCharactersThatAreLegalAreStoredLiterally) {
    // Shell characters, quotes and dots are legal in a local part and must reach the disk as
    // literal directory names.
    const std::string legal[] = {";touch pwned;", "$(touch pwned)", "`touch pwned`", "a\"b'c", "first.last", "x|y&z"};
    for (const auto& local : legal) {
        SCOPED_TRACE(local);
        Answer a = createMailbox(mailboxBody(local, "pw"));
        ASSERT_EQ(a.status, 201) << a.body;
        EXPECT_EQ(a.value()["username"], local);
        expectVmailDir(mail("example.org/" + local + "/cur"));
    }
    // The names themselves hold "pwned"; a command that ran would have made a file of that name.
    for (const auto& p : tree()) EXPECT_NE(fs::path(p).filename(), "pwned") << p;
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(mail("example.org"))) top.push_back(e.path().filename().string());
    // Exactly six entries under example.org: each name made one directory, and none was split into
    // others.
    EXPECT_EQ(top.size(), std::size(legal));
    EXPECT_TRUE(tools.allCalls().empty());
}

TEST_F(MailboxAliasServer, PasswordLengthLimitIsBcrypts72Bytes) {
    // bcrypt counts bytes, not letters. 36 two-byte sequences are 72 bytes and pass, while 37 are
    // 74 bytes and fail like 73 ASCII bytes.
    struct Case {
        std::string what;
        std::string password;
        int status;
    } cases[] = {
        {"72 ASCII bytes", std::string(72, 'a'), 201},
        {"73 ASCII bytes", std::string(73, 'a'), 500},
        {"36 two-byte letters",
         [] {
             std::string s;
             for (int i = 0; i < 36; ++i) s += "\xc3\xa9";
             return s;
         }(),
         201},
        {"37 two-byte letters",
         [] {
             std::string s;
             for (int i = 0; i < 37; ++i) s += "\xc3\xa9";
             return s;
         }(),
         500},
    };
    // n gives each case its own user name, user0 to user3.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = createMailbox(mailboxBody("user" + std::to_string(n++), c.password));
        ASSERT_EQ(a.status, c.status) << a.body;
        // A refused password creates no mailbox, so the reset checks are skipped.
        if (c.status == 500) {
            EXPECT_EQ(a.body, R"({"error":"password hash failed"})");
            continue;
        }
        int64_t id = a.value()["id"];
        EXPECT_TRUE(twql::auth::verifyPassword(c.password, storedCredential(id).substr(11)));
        // Resetting to the same password is accepted; one more byte, making 73 or 74, is refused
        // with the create route's message.
        Answer same = call("PATCH", "/api/v1/mailboxes/" + std::to_string(id) + "/password",
                           json{{"password", c.password}}.dump());
        EXPECT_EQ(same.status, 200);
        Answer longer = call("PATCH", "/api/v1/mailboxes/" + std::to_string(id) + "/password",
                             json{{"password", c.password + "x"}}.dump());
        EXPECT_EQ(longer.status, 500);
        EXPECT_EQ(longer.body, R"({"error":"password hash failed"})");
        // The refused reset left the credential alone.
        EXPECT_TRUE(twql::auth::verifyPassword(c.password, storedCredential(id).substr(11)));
    }
    // Only the two accepted cases made rows.
    EXPECT_EQ(count("SELECT count(*) FROM mailboxes"), 2);
}

TEST_F(MailboxAliasServer, MaildirFailureRemovesTheRowAgain) {
    TempDir& r = root;
    // A plain file where the Maildir should go makes the directory creation fail.
    r.write("var/mail/vhosts/example.org/bob", "a file where the Maildir goes");
    Answer a = createMailbox(mailboxBody("bob", "pw"));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, R"({"error":"maildir creation failed"})");
    // The inserted row is removed again when the Maildir cannot be made.
    EXPECT_EQ(count("SELECT count(*) FROM mailboxes"), 0);
}

TEST_F(MailboxAliasServer, MailboxPathIdsAreCheckedFirst) {
    // Letters, a fraction, hex, a doubled sign and a 20-digit number beyond int64 are all refused
    // as ids.
    for (const std::string id : {"abc", "1.5", "0x10", "--1", "99999999999999999999"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(call("DELETE", "/api/v1/mailboxes/" + id).body, R"({"error":"invalid id"})");
        // The id is checked before the body, so even "not json" gets invalid id.
        Answer reset = call("PATCH", "/api/v1/mailboxes/" + id + "/password", "not json");
        EXPECT_EQ(reset.status, 400);
        EXPECT_EQ(reset.body, R"({"error":"invalid id"})");
        EXPECT_EQ(call("DELETE", "/api/v1/aliases/" + id).body, R"({"error":"invalid id"})");
    }
    // With a valid id, the empty body is refused with 400 for its missing password.
    Answer noBody = call("PATCH", "/api/v1/mailboxes/1/password", "{}");
    EXPECT_EQ(noBody.status, 400);
    EXPECT_EQ(noBody.body, R"({"error":"field \"password\" is required"})");
    // A leading plus is read as id 7, which no mailbox in this fresh database has, so the answer
    // is 404 rather than invalid id.
    Answer missing = call("DELETE", "/api/v1/mailboxes/+7");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"mailbox not found"})");
}

TEST_F(MailboxAliasServer, MailboxWhoseDomainVanishedIsNotDeleted) {
    Answer a = createMailbox(mailboxBody("orphan", "pw"));
    ASSERT_EQ(a.status, 201);
    int64_t id = a.value()["id"];
    // A row pointing at no domain cannot come from the API; forced here past the key.
    execSql("ALTER TABLE mailboxes DROP CONSTRAINT mailboxes_domain_id_fkey; UPDATE mailboxes SET domain_id = 999999");
    // The delete answers 404 for the missing domain and leaves the row in place.
    Answer del = call("DELETE", "/api/v1/mailboxes/" + std::to_string(id));
    EXPECT_EQ(del.status, 404);
    EXPECT_EQ(del.body, R"({"error":"domain not found"})");
    EXPECT_EQ(count("SELECT count(*) FROM mailboxes"), 1);
}

TEST_F(MailboxAliasServer, AliasLifecycleAndRefusals) {
    Answer made = call("POST", "/api/v1/aliases",
                       json{{"source", "sales@example.org"}, {"destination", "alice@example.org"}}.dump());
    ASSERT_EQ(made.status, 201) << made.body;
    ordered_json record = ordered_json::parse(made.body);
    std::vector<std::string> keys;
    for (auto& [k, v] : record.items()) keys.push_back(k);
    // Alias answers have no quota or active field.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "domain_id", "source", "destination", "created_at"}));
    EXPECT_EQ(record["domain_id"], exampleID);

    Answer catchAll =
        call("POST", "/api/v1/aliases", json{{"source", "@example.org"}, {"destination", "Bob@Else.example"}}.dump());
    ASSERT_EQ(catchAll.status, 201) << catchAll.body;
    EXPECT_EQ(catchAll.value()["destination"], "Bob@Else.example");
    Answer twoAt = call("POST", "/api/v1/aliases", json{{"source", "a@b@example.org"}, {"destination", "x"}}.dump());
    // A source with two @ is accepted and filed under example.org, the part after the last @,
    // unlike a mailbox name.
    ASSERT_EQ(twoAt.status, 201) << twoAt.body;
    EXPECT_EQ(twoAt.value()["source"], "a@b@example.org");
    EXPECT_EQ(twoAt.value()["domain_id"], exampleID);

    struct Case {
        std::string what;
        json body;
        int status;
        std::string error;
    } cases[] = {
        {"no source", {{"destination", "x@example.org"}}, 400, R"(field "source" is required)"},
        {"no destination", {{"source", "x@example.org"}}, 400, R"(field "destination" is required)"},
        {"no @", {{"source", "example.org"}, {"destination", "x"}}, 400, "source must be of the form local@domain"},
        {"ends with @", {{"source", "x@"}, {"destination", "x"}}, 400, "source must be of the form local@domain"},
        {"unmanaged",
         {{"source", "x@other.example"}, {"destination", "x"}},
         400,
         "source domain other.example is not managed by this server"},
        {"other case",
         {{"source", "x@EXAMPLE.org"}, {"destination", "x"}},
         400,
         "source domain EXAMPLE.org is not managed by this server"},
        {"path-like domain",
         {{"source", "x@../../etc"}, {"destination", "x"}},
         400,
         "source domain ../../etc is not managed by this server"},
        {"duplicate", {{"source", "sales@example.org"}, {"destination", "alice@example.org"}}, 500, ""},
    };
    // Source domains are matched case-sensitively against managed names. Repeating the first alias
    // hits a database unique violation, returned as 500 with its message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = call("POST", "/api/v1/aliases", c.body.dump());
        EXPECT_EQ(a.status, c.status) << a.body;
        if (!c.error.empty())
            EXPECT_EQ(a.value(), json({{"error", c.error}}));
        else
            EXPECT_NE(a.body.find("duplicate key value violates unique constraint"), std::string::npos) << a.body;
    }

    json list = call("GET", "/api/v1/aliases").value();
    std::vector<std::string> sources;
    for (const auto& a : list["aliases"]) sources.push_back(a["source"]);
    // Sorted by source: "@" before "a" before "s".
    EXPECT_EQ(sources, (std::vector<std::string>{"@example.org", "a@b@example.org", "sales@example.org"}));

    std::string path = "/api/v1/aliases/" + std::to_string(int64_t(record["id"]));
    Answer del = call("DELETE", path);
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.body, R"({"message":"deleted"})");
    Answer again = call("DELETE", path);
    // A second alias delete answers 500, where a mailbox answers 404.
    EXPECT_EQ(again.status, 500);
    EXPECT_EQ(again.body, R"({"error":"alias not found"})");

    execSql("DELETE FROM aliases");
    // Once the rows are gone, the list is an empty array.
    EXPECT_EQ(call("GET", "/api/v1/aliases").body, R"({"aliases":[]})");
    EXPECT_FALSE(fs::exists(root.path() / "var/mail/vhosts"));  // aliases never touch the disk
    EXPECT_TRUE(tools.allCalls().empty());
}

TEST_F(MailboxAliasServer, ChangingCallsAreAuditedWithActorAndPeer) {
    // Logs in with the admin credentials to get a bearer token, so actors of both kinds appear in
    // the trail.
    auto login = server->client()->Post("/auth/login", json{{"username", kAdmin}, {"password", kAdminPassword}}.dump(),
                                        "application/json");
    ASSERT_TRUE(login && login->status == 200);
    httplib::Headers bearer = {{"Authorization", "Bearer " + json::parse(login->body)["token"].get<std::string>()}};

    Answer made = call("POST", "/api/v1/mailboxes", mailboxBody("alice", "pw").dump(), bearer);
    ASSERT_EQ(made.status, 201);
    std::string id = std::to_string(int64_t(made.value()["id"]));
    call("GET", "/api/v1/mailboxes", "", bearer);
    call("PATCH", "/api/v1/mailboxes/" + id + "/password", json{{"password", "pw2"}}.dump());
    call("POST", "/api/v1/aliases", json{{"source", "x@nowhere.example"}, {"destination", "y"}}.dump(), bearer);
    call("GET", "/api/v1/aliases");
    call("DELETE", "/api/v1/mailboxes/" + id + "?reason=test", "", bearer);
    call("DELETE", "/api/v1/mailboxes/" + id);

    // Expected rows: reads are not audited, the refused alias is audited with its 400, the query
    // string is left out of the path, and the actor is admin for the bearer token and api_key for
    // the key.
    auto rows = pool()->exec("SELECT actor, method, path, status_code, ip FROM audit_logs ORDER BY id");
    ASSERT_TRUE(rows) << rows.error().message;
    std::vector<std::string> got;
    for (int i = 0; i < rows->rows(); ++i)
        got.push_back(rows->text(i, 0) + " " + rows->text(i, 1) + " " + rows->text(i, 2) + " " + rows->text(i, 3) +
                      " " + rows->text(i, 4));
    EXPECT_EQ(got, (std::vector<std::string>{
                       "admin POST /api/v1/mailboxes 201 127.0.0.1",
                       "api_key PATCH /api/v1/mailboxes/" + id + "/password 200 127.0.0.1",
                       "admin POST /api/v1/aliases 400 127.0.0.1",
                       "admin DELETE /api/v1/mailboxes/" + id + " 200 127.0.0.1",
                       "api_key DELETE /api/v1/mailboxes/" + id + " 404 127.0.0.1",
                   }));
}

TEST_F(MailboxAliasServer, SuspendResumeAndQuotaChangeReachTheRowAndTheMailQueries) {
    Answer made = createMailbox(mailboxBody("alice", "pw"));
    ASSERT_EQ(made.status, 201) << made.body;
    std::string id = std::to_string(int64_t(made.value()["id"]));
    std::string path = "/api/v1/mailboxes/" + id;
    // What the policy server and Dovecot read: the view's flags, and the sign-in query's row.
    auto policySees = [&] {
        // Rows the view shows as active for this mailbox; a suspended mailbox drops out.
        return count("SELECT count(*) FROM effective_mailbox_config WHERE mailbox_active AND domain_active AND mailbox_id = " + id);
    };
    auto signInFinds = [&] {
        // The sign-in lookup, which matches names in lower case and needs both mailbox and domain
        // active.
        return count("SELECT count(*) FROM mailboxes m JOIN domains d ON d.id = m.domain_id "
                     "WHERE lower(m.username) = 'alice' AND lower(d.name) = 'example.org' "
                     "AND m.active = true AND d.active = true");
    };

    Answer suspended = call("PATCH", path, R"({"active":false})");
    ASSERT_EQ(suspended.status, 200) << suspended.body;
    json expected = made.value();
    expected["active"] = false;
    // The answer is the whole updated record, equal to the created one except for active.
    EXPECT_EQ(suspended.value(), expected);
    EXPECT_EQ(policySees(), 0);
    EXPECT_EQ(signInFinds(), 0);

    // The quota alone leaves the flag as it is; both at once set both.
    Answer quota = call("PATCH", path, R"({"quota":2147483648})");
    ASSERT_EQ(quota.status, 200) << quota.body;
    // 2147483648 is 2^31, one past the largest signed 32-bit value.
    EXPECT_EQ(quota.value()["quota"], 2147483648LL);
    EXPECT_EQ(quota.value()["active"], false);
    Answer both = call("PATCH", path, R"({"active":true,"quota":0})");
    ASSERT_EQ(both.status, 200) << both.body;
    EXPECT_EQ(both.value()["quota"], 0);
    EXPECT_EQ(both.value()["active"], true);
    EXPECT_EQ(policySees(), 1);
    EXPECT_EQ(signInFinds(), 1);
    // The list shows the same record the last PATCH answered.
    EXPECT_EQ(call("GET", "/api/v1/mailboxes").value()["mailboxes"][0], both.value());

    struct Refusal {
        std::string body;
        std::string error;
    };
    // Each refusal is 400 with an exact message. Fields other than active and quota are refused by
    // name, and an empty object is refused for lacking both.
    for (const Refusal& r : std::vector<Refusal>{
             {R"({"active":"no"})", R"(field "active" must be a boolean)"},
             {R"({"quota":"1"})", R"(field "quota" must be a number)"},
             {R"({"quota":-1})", R"(field "quota" must not be negative)"},
             {R"({"quota":1.5})", R"(field "quota" must be an integer)"},
             {R"({"active":false,"username":"bob"})", R"(field "username" is not allowed)"},
             {R"({"password":"x"})", R"(field "password" is not allowed)"},
             {R"({})", "active or quota is required"},
             {R"([true])", "request body must be a JSON object"},
         }) {
        Answer a = call("PATCH", path, r.body);
        EXPECT_EQ(a.status, 400) << r.body;
        EXPECT_EQ(a.value(), json({{"error", r.error}})) << r.body;
    }
    // The refusals changed nothing: the row is still active with quota 0.
    EXPECT_EQ(count("SELECT count(*) FROM mailboxes WHERE active AND quota = 0 AND username = 'alice'"), 1);

    Answer missing = call("PATCH", "/api/v1/mailboxes/999999", R"({"active":false})");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"mailbox not found"})");
    // A non-numeric id is refused with 400.
    EXPECT_EQ(call("PATCH", "/api/v1/mailboxes/x", R"({"active":false})").status, 400);

    // Every change, refused or not, has its audit row.
    EXPECT_EQ(count("SELECT count(*) FROM audit_logs WHERE method = 'PATCH' AND path = '" + path + "'"), 11);
    // 11 = 3 accepted PATCHes plus 8 refusals on this path, and 3 of them answered 200; the 999999
    // and x requests have other paths, so they are not counted.
    EXPECT_EQ(count("SELECT count(*) FROM audit_logs WHERE method = 'PATCH' AND path = '" + path +
                    "' AND status_code = 200"),
              3);
    EXPECT_TRUE(tools.allCalls().empty());
}
