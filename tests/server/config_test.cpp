// The settings endpoints through the real binary on a real database: key order and NULL
// handling of every record, whole-record PUTs, and the precedence of the effective views.
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

using json = nlohmann::ordered_json;  // key order is part of what is tested
using twql::test::ServerProcess;
using twql::test::TempDir;

namespace {

// Drives the settings endpoints of a started server against a freshly created database holding one
// domain and one mailbox, and compares the answers byte for byte. send is the only path to the
// server, and every request it makes carries kApiKey. getRecord checks the trailing updated_at and
// strips it before any comparison, and put insists on the fixed success body. ordered_json keeps
// the server's key order through a dump, and compact brings the hand-written literals into the
// same form. The last test runs against an unreachable database and also sends requests without
// the key.
const httplib::Headers kApiKey{{"X-API-Key", "test-api-key"}};

// Outcome of one request. Status stays -1 and body empty when no response came back, so a failed
// connection shows up as a mismatched status rather than a crash.
struct Reply {
    int status = -1;
    std::string body;
};

// The method "GET" issues a GET, and any other string issues a PUT with a JSON content type. Both
// carry kApiKey, and the body is ignored on GET.
Reply send(const ServerProcess& server, const std::string& method, const std::string& path,
           const std::string& body = {}) {
    auto c = server.client();
    auto r = method == "GET" ? c->Get(path, kApiKey) : c->Put(path, kApiKey, body, "application/json");
    // No response at all, such as a refused connection, returns the default Reply with status -1.
    if (!r) return {};
    return {r->status, r->body};
}

// Compact text of a JSON literal, in the literal's key order.
std::string compact(const std::string& literal) { return json::parse(literal).dump(); }

// Fixture giving each test a fresh schema, domain example.org, mailbox ann with quota 123, and a
// server process on a free port pointed at that database.
class ConfigServer : public twql::test::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        schemaPool();
        // The mailbox names domain_id 1, which relies on example.org being the first row of a new
        // table. The quota 123 is what the mailbox's effective view must later report as
        // quota_bytes.
        execSql("INSERT INTO domains (name) VALUES ('example.org');"
                "INSERT INTO mailboxes (domain_id, username, password, quota) VALUES (1, 'ann', 'x', 123)");
        server = std::make_unique<ServerProcess>(root, twql::test::baseServerEnv(twql::test::freePort(), dbUrl()),
                                                 std::string());
        ASSERT_TRUE(server->start());
        // A server that never becomes ready fails the test with its stderr attached.
        ASSERT_TRUE(server->waitReady()) << server->stderrText();
    }
    void TearDown() override {
        // The server is destroyed before the base teardown runs; the reverse order would leave it
        // running while the database is torn down.
        server.reset();
        DatabaseTest::TearDown();
    }

    Reply call(const std::string& method, const std::string& path, const std::string& body = {}) {
        return send(*server, method, path, body);
    }

    // GET answered 200; a singleton's updated_at must come last, in RFC 3339 UTC form, and
    // is removed so the rest can be compared.
    json getRecord(const std::string& path) {
        // A non-200 reply is reported but parsing still goes ahead. With allow_exceptions off, a
        // body that is not JSON yields a discarded value instead of throwing.
        Reply r = call("GET", path);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        json j = json::parse(r.body, nullptr, false);
        if (j.contains("updated_at")) {
            // ordered_json keeps keys in the order the server wrote them, so the last element is
            // the server's last key.
            EXPECT_EQ(std::prev(j.end()).key(), "updated_at") << path << " " << r.body;
            // Accepts whole seconds or one to nine fractional digits, and only a Z suffix, so an
            // offset such as +00:00 fails. Built once as a function-local static.
            static const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)");
            EXPECT_TRUE(std::regex_match(j["updated_at"].get<std::string>(), rfc3339)) << r.body;
            // Kept so PutReplacesTheWholeRecord can show that a client-supplied updated_at was not
            // stored.
            lastUpdatedAt = j["updated_at"].get<std::string>();
            // Removed because its value changes with every write and could not match a fixed
            // literal.
            j.erase("updated_at");
        }
        return j;
    }

    void put(const std::string& path, const std::string& body) {
        Reply r = call("PUT", path, body);
        EXPECT_EQ(r.status, 200) << path << " " << body << ": " << r.body;
        // The success body must match exactly, so any extra field in the reply fails here.
        EXPECT_EQ(r.body, R"({"message":"updated"})") << path;
    }

    TempDir root;
    std::unique_ptr<ServerProcess> server;
    std::string lastUpdatedAt;
};

}  // namespace

// Before any PUT, every record reports its schema defaults. Nullable columns that are NULL are
// left out rather than sent as null. That is why both override records are {} and the mailbox
// defaults lack spam_action, which appears only once a PUT sets it. In the effective views,
// message_size_limit 26214400 comes from global, since the domain default is NULL. quota_bytes is
// the mailbox's own 123, not the 1073741824 default.
TEST_F(ConfigServer, FreshDatabaseAnswersTheSchemaDefaultsInKeyOrder) {
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {"/api/v1/config/global",
         R"({"message_size_limit":26214400,"max_smtpd_connections":100,"max_smtpd_rate_per_min":30,
             "relay_networks":"127.0.0.0/8","tls_min_version":"1.2","cipher_policy":"modern","spam_remote_host":"",
             "spam_remote_port":783,"spam_remote_network":"","dnsbl_enabled":false,"dnsbl_zones":"zen.spamhaus.org",
             "greylist_enabled":false,"greylist_delay_seconds":300,"greylist_max_age_days":35})"},
        // message_size_limit is NULL here and therefore absent.
        {"/api/v1/config/domain-defaults",
         R"({"quota_total_bytes":0,"max_mailboxes":0,"max_aliases":0,"dkim_enabled":false,"spf_policy":"softfail",
             "dmarc_policy":"none","spam_threshold":5.0,"spam_action":"tag","clamav_action":"reject",
             "greylisting_enabled":false,"require_tls_inbound":false})"},
        {"/api/v1/config/mailbox-defaults",
         R"({"quota_bytes":1073741824,"enabled_smtp":true,"enabled_imap":true,"enabled_pop3":false,
             "max_send_per_day":500,"max_recipients_per_message":100,"auto_junk_threshold":5.0,
             "vacation_enabled":false,"vacation_message":"","forward_to":"","forward_keep_copy":true,
             "require_tls_client":false})"},
        {"/api/v1/domains/1/overrides", "{}"},
        {"/api/v1/mailboxes/1/overrides", "{}"},
        {"/api/v1/domains/1/effective",
         R"({"domain_id":1,"domain_name":"example.org","outgoing_ip":"","quota_total_bytes":0,"max_mailboxes":0,
             "max_aliases":0,"message_size_limit":26214400,"dkim_enabled":false,"spf_policy":"softfail",
             "dmarc_policy":"none","spam_threshold":5.0,"spam_action":"tag","clamav_action":"reject",
             "greylisting_enabled":false,"require_tls_inbound":false,"active":true})"},
        {"/api/v1/mailboxes/1/effective",
         R"({"mailbox_id":1,"mailbox_username":"ann","domain_id":1,"domain_name":"example.org","quota_bytes":123,
             "enabled_smtp":true,"enabled_imap":true,"enabled_pop3":false,"max_send_per_day":500,
             "max_recipients_per_message":100,"message_size_limit":26214400,"spam_threshold":5.0,"spam_action":"tag",
             "auto_junk_threshold":5.0,"vacation_enabled":false,"vacation_message":"","forward_to":"",
             "forward_keep_copy":true,"require_tls_client":false,"clamav_action":"reject","greylisting_enabled":false,
             "require_tls_inbound":false,"dkim_enabled":false,"spf_policy":"softfail","dmarc_policy":"none",
             "mailbox_active":true,"domain_active":true})"},
    };
    // Both sides go through dump, so the comparison covers key order, types and number form; 5.0
    // must stay 5.0 and not become 5.
    for (const auto& c : cases) EXPECT_EQ(getRecord(c.path).dump(), compact(c.expected)) << c.path;
}

TEST_F(ConfigServer, PutReplacesTheWholeRecord) {
    // In order: later cases rely on the state left by earlier ones (noted where they do).
    struct Case {
        std::string path;
        std::string body;
        std::string expected;  // the GET afterwards, updated_at removed
    } cases[] = {
        {"/api/v1/config/global", R"({"dnsbl_enabled":true})",
         R"({"message_size_limit":0,"max_smtpd_connections":0,"max_smtpd_rate_per_min":0,"relay_networks":"",
             "tls_min_version":"","cipher_policy":"","spam_remote_host":"","spam_remote_port":0,
             "spam_remote_network":"","dnsbl_enabled":true,"dnsbl_zones":"","greylist_enabled":false,
             "greylist_delay_seconds":0,"greylist_max_age_days":0})"},
        // Keys in another order, a key the record lacks, and an updated_at that is not used.
        {"/api/v1/config/global",
         R"({"updated_at":"1999-01-01T00:00:00Z","bogus":1,"greylist_max_age_days":9,"greylist_delay_seconds":8,
             "greylist_enabled":true,"dnsbl_zones":"z","dnsbl_enabled":false,"spam_remote_network":"10.0.0.0/8",
             "spam_remote_port":7,"spam_remote_host":"h","cipher_policy":"anything","tls_min_version":"0.9",
             "relay_networks":"r","max_smtpd_rate_per_min":-3,"max_smtpd_connections":2,
             "message_size_limit":9000000000})",
         R"({"message_size_limit":9000000000,"max_smtpd_connections":2,"max_smtpd_rate_per_min":-3,
             "relay_networks":"r","tls_min_version":"0.9","cipher_policy":"anything","spam_remote_host":"h",
             "spam_remote_port":7,"spam_remote_network":"10.0.0.0/8","dnsbl_enabled":false,"dnsbl_zones":"z",
             "greylist_enabled":true,"greylist_delay_seconds":8,"greylist_max_age_days":9})"},
        // A nullable field set to 0 is a value, not NULL; a float keeps its entered form.
        {"/api/v1/config/domain-defaults", R"({"message_size_limit":0,"spam_threshold":0.1})",
         R"({"quota_total_bytes":0,"max_mailboxes":0,"max_aliases":0,"message_size_limit":0,"dkim_enabled":false,
             "spf_policy":"","dmarc_policy":"","spam_threshold":0.1,"spam_action":"","clamav_action":"",
             "greylisting_enabled":false,"require_tls_inbound":false})"},
        {"/api/v1/config/domain-defaults", R"({"message_size_limit":null,"spam_threshold":-2.5})",
         R"({"quota_total_bytes":0,"max_mailboxes":0,"max_aliases":0,"dkim_enabled":false,"spf_policy":"",
             "dmarc_policy":"","spam_threshold":-2.5,"spam_action":"","clamav_action":"",
             "greylisting_enabled":false,"require_tls_inbound":false})"},
        // An empty text in a nullable field is kept; the missing nullables become NULL.
        {"/api/v1/config/mailbox-defaults", R"({"spam_action":"","quota_bytes":5,"spam_threshold":null})",
         R"({"quota_bytes":5,"enabled_smtp":false,"enabled_imap":false,"enabled_pop3":false,"max_send_per_day":0,
             "max_recipients_per_message":0,"spam_action":"","auto_junk_threshold":0.0,"vacation_enabled":false,
             "vacation_message":"","forward_to":"","forward_keep_copy":false,"require_tls_client":false})"},
        // Overrides: 0, false and "" are overrides; missing keys inherit.
        {"/api/v1/domains/1/overrides", R"({"spf_policy":"","dkim_enabled":false,"max_mailboxes":0})",
         R"({"max_mailboxes":0,"dkim_enabled":false,"spf_policy":""})"},
        {"/api/v1/domains/1/overrides", "{}", "{}"},
        {"/api/v1/mailboxes/1/overrides",
         R"({"require_tls_client":true,"forward_keep_copy":false,"forward_to":"b@example.org",
             "vacation_message":"away","vacation_enabled":true,"auto_junk_threshold":1.25,"spam_action":"drop",
             "spam_threshold":2,"message_size_limit":1,"max_recipients_per_message":3,"max_send_per_day":4,
             "enabled_pop3":true,"enabled_imap":false,"enabled_smtp":true})",
         R"({"enabled_smtp":true,"enabled_imap":false,"enabled_pop3":true,"max_send_per_day":4,
             "max_recipients_per_message":3,"message_size_limit":1,"spam_threshold":2.0,"spam_action":"drop",
             "auto_junk_threshold":1.25,"vacation_enabled":true,"vacation_message":"away",
             "forward_to":"b@example.org","forward_keep_copy":false,"require_tls_client":true})"},
        // Clears every override set by the case before.
        {"/api/v1/mailboxes/1/overrides", R"({"enabled_smtp":false,"max_send_per_day":null})",
         R"({"enabled_smtp":false})"},
    };
    // Each case PUTs and reads back the same path. A key left out becomes 0, "" or false where the
    // column is NOT NULL, as the first case shows by keeping only dnsbl_enabled, and disappears
    // where it is nullable. Values are stored without checks on their sense: -3, "0.9" and
    // 9000000000 all come back as sent.
    for (const auto& c : cases) {
        put(c.path, c.body);
        // The GET right after the PUT also refreshes lastUpdatedAt, which the check below reads.
        EXPECT_EQ(getRecord(c.path).dump(), compact(c.expected)) << c.path << " " << c.body;
        // Only the second case carries a 1999 updated_at. The year read back must differ, showing
        // the stored timestamp comes from the server and not the body.
        if (c.body.find("1999-") != std::string::npos) {
            EXPECT_NE(lastUpdatedAt.substr(0, 4), "1999");
        }
    }
}

// Each case PUTs one field at every level (a null level gets {} and so NULL, or 0 where
// the column is NOT NULL) and reads the effective value of the mailbox and the domain.
TEST_F(ConfigServer, EffectiveValuesFollowThePrecedenceOfTheLevels) {
    // A null json marks a level whose PUT sends {} for this field. The levels run from mailbox
    // overrides through mailbox defaults, domain overrides and domain defaults to global.
    const json unset;  // the level's PUT omits the field
    struct Case {
        std::string field;
        json mailbox, mailboxDefaults, domain, domainDefaults, global;
        json wantMailbox, wantDomain;  // null: the view has no such column
    } cases[] = {
        {"message_size_limit", 1, 2, 3, 4, 5, 1, 3},
        {"message_size_limit", unset, 2, 3, 4, 5, 2, 3},  // mailbox defaults beat the domain override
        {"message_size_limit", unset, unset, 3, 4, 5, 3, 3},
        {"message_size_limit", unset, unset, unset, 4, 5, 4, 4},
        {"message_size_limit", unset, unset, unset, unset, 5, 5, 5},
        {"message_size_limit", 0, 2, 0, 4, 5, 0, 0},  // a zero override is an override
        {"spam_threshold", 1.5, 2.5, 3.5, 4.5, unset, 1.5, 3.5},
        {"spam_threshold", unset, 2.5, 3.5, 4.5, unset, 2.5, 3.5},
        {"spam_threshold", unset, unset, 3.5, 4.5, unset, 3.5, 3.5},
        {"spam_threshold", unset, unset, unset, 4.5, unset, 4.5, 4.5},
        {"spam_action", "", "quarantine", "discard", "tag", unset, "", "discard"},
        {"spam_action", unset, "quarantine", "discard", "tag", unset, "quarantine", "discard"},
        {"spam_action", unset, unset, unset, "tag", unset, "tag", "tag"},
        {"enabled_smtp", false, true, unset, unset, unset, false, unset},
        {"enabled_smtp", unset, true, unset, unset, unset, true, unset},
        {"max_send_per_day", 7, 500, unset, unset, unset, 7, unset},
        {"max_send_per_day", unset, 500, unset, unset, unset, 500, unset},
        {"forward_keep_copy", false, true, unset, unset, unset, false, unset},
        {"clamav_action", "pass", "x", "y", "reject", unset, "y", "y"},  // domain level only
        {"clamav_action", unset, unset, unset, "reject", unset, "reject", "reject"},
        {"dkim_enabled", unset, unset, false, true, unset, false, false},
        {"dkim_enabled", unset, unset, unset, true, unset, true, true},
        {"quota_total_bytes", unset, unset, 0, 9, unset, unset, 0},
        {"quota_total_bytes", unset, unset, unset, 9, unset, unset, 9},
        {"quota_bytes", unset, 999, unset, unset, unset, 123, unset},  // the mailbox's own quota
    };
    // Every level is PUT in each case and a PUT replaces the whole record, so nothing from an
    // earlier case survives into the next. Per the table, the mailbox view takes the first set
    // level from mailbox override down to global, and the domain view from domain override down.
    // For example, unset, 2, 3, 4, 5 gives mailbox 2 and domain 3. clamav_action and dkim_enabled
    // come only from the domain levels, and quota_bytes from the mailbox row itself.
    for (const auto& c : cases) {
        // Tags every failure in this iteration with the field and all five level values, since
        // each pass reuses the same assertions.
        SCOPED_TRACE(c.field + " " + c.mailbox.dump() + " " + c.mailboxDefaults.dump() + " " + c.domain.dump() +
                     " " + c.domainDefaults.dump() + " " + c.global.dump());
        auto level = [&](const std::string& path, const json& value) {
            json body = json::object();
            // An unset level leaves the key out entirely rather than sending an explicit null.
            if (!value.is_null()) body[c.field] = value;
            put(path, body.dump());
        };
        level("/api/v1/mailboxes/1/overrides", c.mailbox);
        level("/api/v1/config/mailbox-defaults", c.mailboxDefaults);
        level("/api/v1/domains/1/overrides", c.domain);
        level("/api/v1/config/domain-defaults", c.domainDefaults);
        level("/api/v1/config/global", c.global);
        json mailbox = getRecord("/api/v1/mailboxes/1/effective");
        json domain = getRecord("/api/v1/domains/1/effective");
        // Fixed column counts of the two views, so a view gaining or losing a column fails even
        // when the checked field is right.
        EXPECT_EQ(mailbox.size(), 27u);
        EXPECT_EQ(domain.size(), 16u);
        // A null want means the view has no such column. Indexing a non-const json with a missing
        // key would insert a null, so the check is skipped.
        if (!c.wantMailbox.is_null()) {
            EXPECT_EQ(mailbox[c.field], c.wantMailbox);
        }
        if (!c.wantDomain.is_null()) {
            EXPECT_EQ(domain[c.field], c.wantDomain);
        }
    }
}

TEST_F(ConfigServer, RefusalsAndMissingRows) {
    const std::string noRows = R"({"error":"no rows in result set"})";
    const std::string invalidId = R"({"error":"invalid id"})";
    const std::string updated = R"({"message":"updated"})";
    struct Case {
        std::string method, path, body;
        int status;
        std::string answer;
    } cases[] = {
        {"GET", "/api/v1/domains/999/overrides", "", 500, noRows},
        {"GET", "/api/v1/domains/999/effective", "", 500, noRows},
        {"GET", "/api/v1/mailboxes/999/overrides", "", 500, noRows},
        {"GET", "/api/v1/mailboxes/999/effective", "", 500, noRows},
        {"GET", "/api/v1/domains/-1/effective", "", 500, noRows},
        {"PUT", "/api/v1/domains/999/overrides", "{}", 200, updated},
        {"PUT", "/api/v1/mailboxes/999/overrides", R"({"enabled_smtp":true})", 200, updated},
        {"GET", "/api/v1/mailboxes/+1/overrides", "", 200, "{}"},
        {"GET", "/api/v1/domains/abc/overrides", "", 400, invalidId},
        {"GET", "/api/v1/domains/1.0/effective", "", 400, invalidId},
        {"GET", "/api/v1/mailboxes/99999999999999999999/effective", "", 400, invalidId},
        {"GET", "/api/v1/mailboxes/+-1/effective", "", 400, invalidId},
        {"PUT", "/api/v1/mailboxes/1x/overrides", "not json", 400, invalidId},  // id before body
        {"PUT", "/api/v1/config/global", "[]", 400, R"({"error":"request body must be a JSON object"})"},
        {"PUT", "/api/v1/config/global", "{", 400, R"({"error":"invalid JSON: malformed request body"})"},
        {"PUT", "/api/v1/config/global", R"({"relay_networks":"x","dnsbl_enabled":"yes"})", 400,
         R"({"error":"field \"dnsbl_enabled\" must be a boolean"})"},
        {"PUT", "/api/v1/config/global", R"({"updated_at":5})", 400,
         R"({"error":"field \"updated_at\" must be a string"})"},
        {"PUT", "/api/v1/config/domain-defaults", R"({"spam_threshold":1e39})", 400,
         R"({"error":"field \"spam_threshold\" is out of range"})"},
        {"PUT", "/api/v1/mailboxes/1/overrides", R"({"max_send_per_day":"ten"})", 400,
         R"({"error":"field \"max_send_per_day\" must be a number"})"},
        // A NUL byte would otherwise reach the database driver and come back as a 500.
        {"PUT", "/api/v1/config/global", R"({"relay_networks":"10.0.0.0/8\u0000x"})", 400,
         R"({"error":"field \"relay_networks\" must not contain a NUL byte"})"},
        {"PUT", "/api/v1/config/global", R"({"max_smtpd_connections":2147483648})", 500,
         R"j({"error":"ERROR: value \"2147483648\" is out of range for type integer (SQLSTATE 22003)"})j"},
    };
    // A GET of a missing id answers 500 with the database driver's no-rows text, while a PUT to a
    // missing id answers 200. "+1" is accepted as 1, and -1 parses but finds no row. "abc", "1.0",
    // "+-1" and a 20-digit number above the int64 maximum 9223372036854775807 are refused with
    // 400.
    for (const auto& c : cases) {
        // For "1x" with a non-JSON body the id error is the one reported, so the id is parsed
        // before the body.
        Reply r = call(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
        // 2147483648 is one past the 32-bit maximum 2147483647. It passes the request checks and
        // is refused by the database itself, hence 500 with SQLSTATE 22003, unlike the 400
        // refusals above.
        EXPECT_EQ(r.body, c.answer) << c.method << " " << c.path << " " << c.body;
    }
    // None of the refused PUTs changed a row.
    EXPECT_EQ(getRecord("/api/v1/config/global")["relay_networks"], "127.0.0.0/8");
    EXPECT_EQ(getRecord("/api/v1/config/global")["max_smtpd_connections"], 100);
    EXPECT_EQ(getRecord("/api/v1/config/domain-defaults")["spam_threshold"], 5.0);
    // The accepted PUT to mailbox 999's overrides must have left mailbox 1 untouched.
    EXPECT_EQ(call("GET", "/api/v1/mailboxes/1/overrides").body, "{}");
}

// Runs without the fixture: the server points at an unreachable database and must still start,
// become ready and answer.
TEST(ConfigWithoutDatabase, EveryRouteIsAuthenticatedAndAnswers500) {
    TempDir root;
    ServerProcess server(root, twql::test::baseServerEnv(twql::test::freePort(), twql::test::unreachableDatabaseUrl()),
                         std::string());
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitReady()) << server.stderrText();
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "/api/v1/config/global"},          {"PUT", "/api/v1/config/global"},
        {"GET", "/api/v1/config/domain-defaults"}, {"PUT", "/api/v1/config/domain-defaults"},
        {"GET", "/api/v1/config/mailbox-defaults"}, {"PUT", "/api/v1/config/mailbox-defaults"},
        {"GET", "/api/v1/domains/1/overrides"},    {"PUT", "/api/v1/domains/1/overrides"},
        {"GET", "/api/v1/domains/1/effective"},    {"GET", "/api/v1/mailboxes/1/overrides"},
        {"PUT", "/api/v1/mailboxes/1/overrides"},  {"GET", "/api/v1/mailboxes/1/effective"},
    };
    // Each route is asked twice. With the key it reports the missing database as 500; without it
    // the answer is 401, so the key check is answered with no database at all.
    for (const auto& [method, path] : routes) {
        // The {} body is sent on GETs too, where send ignores it.
        Reply r = send(server, method, path, "{}");
        EXPECT_EQ(r.status, 500) << method << " " << path;
        EXPECT_EQ(r.body, R"({"error":"database not connected"})") << method << " " << path;
        auto c = server.client();
        auto anonymous = method == "GET" ? c->Get(path) : c->Put(path, "{}", "application/json");
        // Stops the test if no response came back, before anonymous is dereferenced.
        ASSERT_TRUE(anonymous);
        EXPECT_EQ(anonymous->status, 401) << method << " " << path;
    }
}
