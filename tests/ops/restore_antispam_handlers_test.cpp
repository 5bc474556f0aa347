// The backup and anti-spam handlers called directly on a real database, with a recorder in
// place of the background reconcile: answers and texts, the reasons each change starts,
// the restore's follow-ups on the host (sender transport map, master.cf, mail
// directories), and whitelist values that would add lines to Postgrey's files.
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/antispam_handler.h"
#include "api/backup_handler.h"
#include "api/config_handler.h"
#include "db/pool_ref.h"
#include "mail/maildir.h"
#include "support/fake_tools.h"
#include "support/temp_root.h"
#include "support/test_database.h"

using nlohmann::json;
using namespace twql;

namespace {

// What a handler call returned: the HTTP status, the body parsed as JSON (null when the body is
// empty), and the Content-Disposition header.
struct Answer {
    int status;
    json body;
    std::string disposition;
};

// Runs the backup and anti-spam handlers against a test database with a temporary host root. The
// background reconcile is replaced by a recorder that keeps each reason it is given.
class HandlerTest : public test::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // If the database setup failed, the rest of SetUp is skipped, since it needs the schema
        // pool.
        if (HasFatalFailure()) return;
        ref = std::make_shared<db::PoolRef>(dbUrl(), schemaPool());
        ::setenv("PATH", (tools.dir().string() + ":/usr/bin:/bin").c_str(), 1);
        for (const char* tool : {"postconf", "postmap", "postfix"}) tools.add(tool);
        // master.cf starts with a single smtp line, so a restore has an existing file to add its
        // per-IP transports to.
        root.write("etc/postfix/master.cf", "smtp      inet  n       -       y       -       -       smtpd\n");
        std::filesystem::create_directories(root.path() / "var/mail/vhosts");
        // Mail directories are given as logical paths under /var/mail/vhosts and are created
        // inside the temporary root.
        mail::SetBaseDir("/var/mail/vhosts");
    }
    void TearDown() override {
        DatabaseTest::TearDown();
    }

    // Builds a request with the given body, adding the "id" route parameter only when an id is
    // passed. It then calls the handler method directly and gathers status, body and disposition
    // from the response. A body that is not JSON makes json::parse throw.
    template <class Handler, class Method>
    Answer call(const Handler& h, Method m, const std::string& body, const std::string& id = "") {
        http::Request req;
        http::Response res;
        req.body = body;
        if (!id.empty()) req.params["id"] = id;
        http::Context c(req, res, nullptr);
        (h.*m)(c);
        return {res.status, res.body.empty() ? json() : json::parse(res.body), res.header("Content-Disposition")};
    }
    // Handlers receive this in place of the real reconcile starter. Each change appends its
    // reason, so the tests can check both which changes started a reconcile and how many times.
    api::ReconcileStarter recorder() {
        return [this](std::string reason) { reasons.push_back(std::move(reason)); };
    }

    std::shared_ptr<db::PoolRef> ref;
    test::TempRoot root;
    test::FakeTools tools;
    std::vector<std::string> reasons;
};

// The stat result is not checked. For a missing path, st stays zeroed and the function returns 0,
// so a check expecting 0700 fails.
mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST_F(HandlerTest, RestoreBringsTheHostInStepAndStartsAReconcile) {
    api::BackupHandler h(ref, recorder());
    std::string doc = R"({"schema_version": 2, "generated_at": "2026-01-02T09:05:03Z",
        "domains": [{"id": 1, "name": "example.org", "active": true, "outgoing_ip": "192.0.2.7"},
                    {"id": 2, "name": "bad/name", "active": true, "outgoing_ip": ""}],
        "mailboxes": [{"id": 1, "domain_id": 1, "username": "jane", "password": "{BLF-CRYPT}x", "quota": 0, "active": true},
                      {"id": 2, "domain_id": 2, "username": "bob", "password": "{BLF-CRYPT}y", "quota": 0, "active": true}],
        "aliases": null})";
    auto a = call(h, &api::BackupHandler::Import, doc);
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body, json::parse(R"({"message":"backup restored","domains":2,"mailboxes":2,"aliases":0})"));
    EXPECT_EQ(reasons, std::vector<std::string>{"backup restore"});

    EXPECT_NE(root.read("etc/postfix/sender_transport").find("@example.org\tsmtp_192_0_2_7"), std::string::npos);
    EXPECT_NE(root.read("etc/postfix/master.cf").find("smtp_192_0_2_7"), std::string::npos);
    EXPECT_FALSE(tools.calls("postmap").empty());
    auto maildir = root.path() / "var/mail/vhosts/example.org/jane";
    // The mailbox directory and its cur, new and tmp subdirectories are all created with mode
    // 0700.
    for (const char* sub : {"", "/cur", "/new", "/tmp"}) EXPECT_EQ(modeOf(maildir.string() + sub), 0700u) << sub;
    // The unusable domain name reached neither the map nor the disk, and did not undo anything.
    EXPECT_EQ(root.read("etc/postfix/sender_transport").find("bad/name"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(root.path() / "var/mail/vhosts/bad"));

    auto exported = call(h, &api::BackupHandler::Export, "");
    ASSERT_EQ(exported.status, 200);
    // The export is served as an attachment whose file name starts with the fixed backup prefix.
    // It contains both restored mailboxes.
    EXPECT_TRUE(exported.disposition.starts_with("attachment; filename=\"tarnwell-quayline-backup-"));
    EXPECT_EQ(exported.body["mailboxes"].size(), 2u);
}

// A payload with the wrong shape is a 400 with a structured validation_failed error and a hint. A
// well-formed document with an old schema_version is a 500. Neither one starts a reconcile or runs
// any host tool.
TEST_F(HandlerTest, RestoreFailuresUseTheStructuredErrorAndStartNothing) {
    api::BackupHandler h(ref, recorder());
    auto bad = call(h, &api::BackupHandler::Import, R"({"schema_version": "two"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["error"]["code"], "validation_failed");
    EXPECT_TRUE(bad.body["error"]["message"].get<std::string>().starts_with("invalid backup payload: "));
    EXPECT_EQ(bad.body["error"]["hint"], "Body must be a JSON document produced by GET /api/v1/backup.");

    auto version = call(h, &api::BackupHandler::Import, R"({"schema_version": 1})");
    EXPECT_EQ(version.status, 500);
    EXPECT_EQ(version.body["error"]["message"], "restore: snapshot schema_version 1 does not match server 2");
    EXPECT_TRUE(reasons.empty());
    EXPECT_TRUE(tools.allCalls().empty());
    // 1767344703 seconds is 2026-01-02 09:05:03 UTC, which gives the file name stamp
    // 20260102-090503.
    EXPECT_EQ(api::backupFileName(std::chrono::system_clock::time_point(std::chrono::seconds(1767344703))),
              "tarnwell-quayline-backup-20260102-090503.json");
}

// Message size and greylisting are set first. Then only the DNSBL fields are sent. The update
// replaces every anti-spam field: the greylist fields that were not sent fall back to false and 0,
// dnsbl_zones has its spaces trimmed, and message_size_limit is not touched.
TEST_F(HandlerTest, AntiSpamSettingsReplaceOnlyTheirFields) {
    api::AntiSpamHandler h{store::ConfigStore(ref), store::SpamWhitelistStore(ref), recorder()};
    execSql("UPDATE global_config SET message_size_limit = 1234, greylist_enabled = true, greylist_delay_seconds = 60");
    auto put = call(h, &api::AntiSpamHandler::UpdateConfig, R"({"dnsbl_enabled": true, "dnsbl_zones": "  zen.example  "})");
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.body["message"], "anti-spam config saved; reconciling\u2026");
    auto got = call(h, &api::AntiSpamHandler::GetConfig, "");
    EXPECT_EQ(got.body, json::parse(R"({"dnsbl_enabled":true,"dnsbl_zones":"zen.example","greylist_enabled":false,
                                       "greylist_delay_seconds":0,"greylist_max_age_days":0})"));
    auto size = pool()->queryRow("SELECT message_size_limit FROM global_config");
    EXPECT_EQ(size->int64(0, 0), 1234);

    // A negative delay and a field of the wrong JSON type are both refused with 400 and start no
    // reconcile. Only the one successful save is recorded.
    auto negative = call(h, &api::AntiSpamHandler::UpdateConfig, R"({"greylist_delay_seconds": -1})");
    EXPECT_EQ(negative.status, 400);
    EXPECT_EQ(negative.body["error"], "greylist delay and max-age must be non-negative");
    EXPECT_EQ(call(h, &api::AntiSpamHandler::UpdateConfig, R"({"dnsbl_enabled": "yes"})").status, 400);
    EXPECT_EQ(reasons, std::vector<std::string>{"anti-spam config"});
}

// Each DNSBL zone in the list is checked as a host name. The error names the zone that failed. The
// same check runs in the anti-spam endpoint and in the global config endpoint, since both write
// the same column.
TEST_F(HandlerTest, EveryDNSBLZoneMustBeAHostName) {
    api::AntiSpamHandler h{store::ConfigStore(ref), store::SpamWhitelistStore(ref), recorder()};
    api::ConfigHandler global{store::ConfigStore(ref)};
    execSql("UPDATE global_config SET dnsbl_zones = 'zen.example'");
    struct Case {
        std::string zones;
        const char* error;
    } refused[] = {
        // Postfix splits its lists at CR as well: the second word would become a restriction.
        {"zen.spamhaus.org\rpermit", R"(dnsbl_zones: "zen.spamhaus.org\rpermit": hostname: contains separator or control char)"},
        {"bl.example, -bad.example", R"(dnsbl_zones: "-bad.example": hostname: label may not start or end with '-')"},
        {"zen.example,permit_mynetworks=x", R"(dnsbl_zones: "permit_mynetworks=x": hostname: label contains invalid character)"},
        {"a..b", R"(dnsbl_zones: "a..b": hostname: contains '..')"},
    };
    for (const auto& c : refused) {
        auto put = call(h, &api::AntiSpamHandler::UpdateConfig, json({{"dnsbl_enabled", true}, {"dnsbl_zones", c.zones}}).dump());
        EXPECT_EQ(put.status, 400) << c.zones;
        EXPECT_EQ(put.body["error"], c.error);
        // The whole-record endpoint writes the same column.
        auto whole = call(global, &api::ConfigHandler::UpdateGlobal, json({{"dnsbl_zones", c.zones}}).dump());
        EXPECT_EQ(whole.status, 400) << c.zones;
        EXPECT_EQ(whole.body["error"], c.error);
    }
    // After all the refusals, the column still holds its earlier value and no reconcile has
    // started.
    EXPECT_EQ(pool()->queryRow("SELECT dnsbl_zones FROM global_config")->text(0, 0), "zen.example");
    EXPECT_TRUE(reasons.empty());

    // Commas and a tab separate zones, so "zen.example", "bl.example" and "x" are each checked and
    // accepted. A CR is not a separator for the check: it stays inside the zone and is refused.
    auto good = call(h, &api::AntiSpamHandler::UpdateConfig, R"({"dnsbl_zones": "zen.example, bl.example\tx"})");
    EXPECT_EQ(good.status, 200);
}

// An entry type must be lower case and from the fixed set. The value is trimmed and must not be
// empty, and it must not contain white space or control characters anywhere inside it. The email
// case ends in CR, which is trimmed; it is stored and records the one "anti-spam whitelist add"
// reason.
TEST_F(HandlerTest, WhitelistEntriesAreCheckedBeforeTheyAreStored) {
    api::AntiSpamHandler h{store::ConfigStore(ref), store::SpamWhitelistStore(ref), recorder()};
    struct Case {
        json body;
        const char* error;
    } refused[] = {
        {{{"entry_type", "IP"}, {"value", "192.0.2.1"}}, "entry_type must be one of ip, cidr, domain, email"},
        {{{"entry_type", "ip"}, {"value", "   "}}, "value is required"},
        {{{"value", ""}}, "entry_type must be one of ip, cidr, domain, email"},
        {{{"entry_type", "ip"}, {"value", "192.0.2.1\n/.*/"}}, "value must not contain white space or control characters"},
        {{{"entry_type", "domain"}, {"value", "a.example b.example"}}, "value must not contain white space or control characters"},
        {{{"entry_type", "email"}, {"value", "x@example.org\r"}}, nullptr},  // trailing CR is trimmed
        {{{"entry_type", "ip"}, {"value", "192.0.2.1\t10.0.0.1"}}, "value must not contain white space or control characters"},
        {{{"entry_type", "ip"}, {"value", "192.0.2.1\x01"}}, "value must not contain white space or control characters"},
    };
    for (const auto& c : refused) {
        auto a = call(h, &api::AntiSpamHandler::CreateWhitelistEntry, c.body.dump());
        if (!c.error) continue;
        EXPECT_EQ(a.status, 400) << c.body.dump();
        EXPECT_EQ(a.body["error"], c.error) << c.body.dump();
    }
    EXPECT_EQ(reasons, std::vector<std::string>{"anti-spam whitelist add"});

    // The id in the body is ignored and the store assigns its own. Entry type and value are
    // trimmed, but the note is kept as sent.
    auto made = call(h, &api::AntiSpamHandler::CreateWhitelistEntry,
                     R"({"id": 77, "entry_type": " cidr ", "value": " 198.51.100.0/24 ", "note": " lab "})");
    ASSERT_EQ(made.status, 200);
    EXPECT_NE(made.body["id"], 77);
    EXPECT_EQ(made.body["value"], "198.51.100.0/24");
    EXPECT_EQ(made.body["note"], " lab ");
    // Adding the same CIDR again fails with a 500.
    auto dup = call(h, &api::AntiSpamHandler::CreateWhitelistEntry, R"({"entry_type": "cidr", "value": "198.51.100.0/24"})");
    EXPECT_EQ(dup.status, 500);

    auto list = call(h, &api::AntiSpamHandler::ListWhitelist, "");
    // The list holds the email entry from the loop and the CIDR entry.
    EXPECT_EQ(list.body["entries"].size(), 2u);
    // An id that is not an integer is refused, while deleting an id that does not exist still
    // answers 200 and records a "anti-spam whitelist delete" reconcile.
    EXPECT_EQ(call(h, &api::AntiSpamHandler::DeleteWhitelistEntry, "", "abc").body["error"], "id must be an integer");
    auto gone = call(h, &api::AntiSpamHandler::DeleteWhitelistEntry, "", "999999");
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ(gone.body["message"], "whitelist entry deleted");
    EXPECT_EQ(reasons.back(), "anti-spam whitelist delete");
}
