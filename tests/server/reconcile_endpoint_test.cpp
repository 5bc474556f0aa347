// POST /api/v1/system/reconcile through the real binary, with stand-in tools: the answer
// of a good run, of a run without credentials and of a failing postfix check, and two
// calls at once, which must run one after the other; the dry run's answer and its refusal
// of any other dry_run value.
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_server.h"

using nlohmann::json;

namespace {

// Sent with every request the fixture makes.
const httplib::Headers kAuth = {{"X-API-Key", "test-api-key"}};
// This path is relative to the test root, and the server takes DATABASE_URL from this file even
// over its own environment.
constexpr const char* kEnvFile = "etc/tarnwell-quayline/.env";

// The whole suite shares the server and the root, so SetUp puts back what a test may change.
class ReconcileEndpoint : public twql::test::ToolServerTest {
protected:
    // Only the stand-ins: the host's own mail tools must not answer.
    static void SetUpTestSuite() { startServer(SystemTools::None); }
    void SetUp() override {
        for (const char* tool : {"postconf", "postfix", "doveconf", "systemctl"}) tools->respond(tool, "");
        // Only the smtp service is listed, so the dry run reports submission and policyd-spf as
        // added.
        root->write("etc/postfix/master.cf", "smtp      inet  n       -       y       -       -       smtpd\n");
        // A non-empty URL gets past the DATABASE_URL check that the credentials test trips.
        root->write(kEnvFile, "DATABASE_URL=" + twql::test::unreachableDatabaseUrl() + "\n");
        // Call records start empty, so each test sees only the tool calls of its own requests.
        tools->clearCalls();
    }

    // Returns -1 and a null body when no response arrives; the 60 s read timeout leaves room for a
    // call that waits behind another run.
    static std::pair<int, json> reconcile(const std::string& query = "") {
        auto client = server->client();
        client->set_read_timeout(60, 0);
        auto r = client->Post("/api/v1/system/reconcile" + query, kAuth, "", "application/json");
        if (!r) return {-1, {}};
        return {r->status, json::parse(r->body)};
    }
};

TEST_F(ReconcileEndpoint, GoodRunAnswersTheMessageAndAll46Lines) {
    auto [status, body] = reconcile();
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["message"], "mail config applied");
    // The log alternates a step line and its result line, from the Dovecot step at 0 to the
    // Postgrey step at 44.
    ASSERT_EQ(body["log"].size(), 46u);
    EXPECT_EQ(body["log"][0], "  → Dovecot: write SQL auth config");
    EXPECT_EQ(body["log"][1], "    ✓");
    EXPECT_EQ(body["log"][44], "  → Postgrey: enable + reload");
    EXPECT_EQ(body["log"][45], "    ✓");
    // One run calls postconf once.
    EXPECT_EQ(tools->calls("postconf").size(), 1u);
}

TEST_F(ReconcileEndpoint, WithoutDatabaseUrlTheLogIsNull) {
    // The file's empty value wins over the server's environment.
    root->write(kEnvFile, "DATABASE_URL=\n");
    auto [status, body] = reconcile();
    EXPECT_EQ(status, 500);
    // The run fails before any step, so the log key is present but null, not an empty list.
    EXPECT_EQ(body["error"], "parse DATABASE_URL: DATABASE_URL not set");
    ASSERT_TRUE(body.contains("log"));
    EXPECT_TRUE(body["log"].is_null());
    EXPECT_TRUE(tools->allCalls().empty());
}

TEST_F(ReconcileEndpoint, FailingPostfixCheckAnswersItsOutputAndReloadsNothing) {
    tools->setBody("postfix", "[[ $1 == check ]] && { echo 'postfix/postfix-script: fatal: bad config' >&2; exit 1; }; exit 0");
    auto [status, body] = reconcile();
    EXPECT_EQ(status, 500);
    // The error joins the step name, the command, its exit status and the tool's stderr.
    EXPECT_EQ(body["error"],
              "Postfix: validate main.cf + master.cf: postfix check: exit status 1: "
              "postfix/postfix-script: fatal: bad config");
    // The log ends at the failing step, whose ✗ line is the 34th and last.
    ASSERT_EQ(body["log"].size(), 34u);
    EXPECT_EQ(body["log"][33], "    ✗ postfix check: exit status 1: postfix/postfix-script: fatal: bad config");
    // After the failed check nothing is reloaded, postfix is not asked to reload, and master.cf
    // keeps the content SetUp wrote.
    EXPECT_TRUE(tools->calls("systemctl").empty());
    EXPECT_EQ(tools->calls("postfix"), std::vector<std::vector<std::string>>{{"check"}});
    EXPECT_EQ(root->read("etc/postfix/master.cf"), "smtp      inet  n       -       y       -       -       smtpd\n");
}

TEST_F(ReconcileEndpoint, TwoCallsAtOnceRunOneAfterTheOther) {
    // Each run marks itself busy from postconf to postfix reload; a run that finds the mark
    // overlaps another.
    const std::string mark = (root->path() / "busy").string();
    const std::string overlaps = (root->path() / "overlaps").string();
    // postconf records an overlap if the mark exists, then creates the mark.
    tools->setBody("postconf", "[[ -e '" + mark + "' ]] && echo overlap >> '" + overlaps + "'; : > '" + mark + "'");
    // check sleeps 0.3 s so that a second run not held back would reach postconf while the mark
    // still stands; reload removes the mark.
    tools->setBody("postfix",
                   "[[ $1 == check ]] && /bin/sleep 0.3; [[ $1 == reload ]] && /bin/rm -f '" + mark + "'; exit 0");
    auto first = std::async(std::launch::async, [] { return reconcile(); });
    auto second = std::async(std::launch::async, [] { return reconcile(); });
    EXPECT_EQ(first.get().first, 200);
    EXPECT_EQ(second.get().first, 200);
    EXPECT_EQ(tools->calls("postconf").size(), 2u);
    // The overlaps file exists only if one run's postconf found the other run's mark.
    EXPECT_FALSE(std::filesystem::exists(overlaps)) << "two reconciles overlapped";
}

TEST_F(ReconcileEndpoint, DryRunAnswersWhatWouldChangeAndChangesNothing) {
    // As on a host never reconciled (the suite shares one root).
    std::filesystem::remove_all(root->path() / "etc/dovecot");
    std::filesystem::remove_all(root->path() / "etc/postfix/sql");
    auto [status, body] = reconcile("?dry_run=1");
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["dry_run"], true);
    EXPECT_EQ(body["changed"], true);
    ASSERT_GT(body["files"].size(), 0u);
    // The Dovecot SQL file comes first, and because it is absent its diff is against /dev/null.
    EXPECT_EQ(body["files"][0]["path"], "/etc/dovecot/dovecot-sql.conf.ext");
    EXPECT_EQ(body["files"][0]["created"], true);
    EXPECT_TRUE(body["files"][0]["diff"].get<std::string>().starts_with(
        "--- /dev/null\n+++ /etc/dovecot/dovecot-sql.conf.ext\n@@ -0,0 +1,"));
    for (const auto& file : body["files"])
        EXPECT_EQ(file["diff"].get<std::string>().find("s3cret"), std::string::npos) << file["path"];
    EXPECT_EQ(body["reloads"], json({"dovecot", "postfix"}));
    EXPECT_EQ(body["master_cf"]["added"].size(), 2u) << body["master_cf"].dump();  // submission, policyd-spf
    ASSERT_EQ(body["checks"].size(), 2u);
    EXPECT_EQ(body["checks"][0]["ok"], true);
    // The dry run reports the same 46-line log as a real run, yet it calls no systemctl, leaves
    // master.cf unchanged and creates no Dovecot directory.
    EXPECT_EQ(body["log"].size(), 46u);
    EXPECT_TRUE(tools->calls("systemctl").empty());
    EXPECT_EQ(root->read("etc/postfix/master.cf"), "smtp      inet  n       -       y       -       -       smtpd\n");
    EXPECT_FALSE(std::filesystem::exists(root->path() / "etc/dovecot"));
}

TEST_F(ReconcileEndpoint, DryRunTakesOnlyTheValueOne) {
    // Only a single dry_run=1 is accepted; other values, an empty value and a repeated parameter
    // are all refused.
    for (const char* query : {"?dry_run=0", "?dry_run=true", "?dry_run=", "?dry_run=1&dry_run=1"}) {
        auto [status, body] = reconcile(query);
        EXPECT_EQ(status, 400) << query;
        EXPECT_EQ(body["error"], "dry_run: must be 1") << query;
    }
    // A refused request runs no tool.
    EXPECT_TRUE(tools->allCalls().empty());
}

}  // namespace
