// Service operations against stand-in tools with the outputs the real ones print: status
// and queue size, the JSON queue listing, `doveadm who` sessions, unit control, journals,
// and every hostile value that could reach an argument vector, refused before any run.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ops/service_control.h"
#include "support/fake_tools.h"

using namespace twql::ops;
using twql::test::FakeTools;
using Args = std::vector<std::string>;

namespace {

// Only the stand-ins are on PATH: the host's own systemctl or doveadm must never answer.
class ServiceOps : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("PATH", tools.dir().c_str(), 1); }
    FakeTools tools;
};

// Real `postqueue -j` lines (JSON Lines, one message each).
constexpr const char* kQueueListing =
    R"({"queue_name": "deferred", "queue_id": "4Bc7Zq0Kt5z9vRq", "arrival_time": 1735689600, "message_size": 2103, "forced_expire": false, "sender": "jane@example.org", "recipients": [{"address": "bob@example.net", "delay_reason": "connect to mx.example.net[192.0.2.7]:25: Connection refused"}]})"
    "\n"
    R"({"queue_name": "active", "queue_id": "3F2A1B0C4D", "arrival_time": 1735689700, "message_size": 870, "forced_expire": false, "sender": "", "recipients": [{"address": "a@example.com"}, {"address": "b@example.com"}]})"
    "\n";

}  // namespace

TEST(QueueSize, TakesTheRequestCountOfTheSummaryLine) {
    struct Case {
        const char* out;
        int64_t want;
    } cases[] = {
        {"3F2A1B0C4D      870 Wed Jan  1 00:01:40  MAILER-DAEMON\n                 a@example.com\n\n"
         "-- 3 Kbytes in 2 Requests.\n",
         2},
        {"-- 1 Kbytes in 1 Request.\n", 1},
        {"Mail queue is empty\n", 0},
        {"", 0},
        {"7\n", 7},
        {"-- 12 Kbytes in\n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parseQueueSize(c.out), c.want) << c.out;
}

TEST(QueueListing, DecodesEachLineAndSkipsMalformedOnes) {
    std::string out = std::string(kQueueListing).insert(std::string(kQueueListing).find('\n') + 1, "{not json\n\n");
    auto messages = parseQueueListing(out);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(twql::jsonText(toJson(messages[0])),
              R"({"queue_name":"deferred","queue_id":"4Bc7Zq0Kt5z9vRq","arrival_time":1735689600,"message_size":2103,)"
              R"("sender":"jane@example.org","recipients":[{"address":"bob@example.net","delay_reason":)"
              R"("connect to mx.example.net[192.0.2.7]:25: Connection refused"}]})");
    EXPECT_EQ(messages[1].QueueID, "3F2A1B0C4D");
    ASSERT_EQ(messages[1].Recipients.size(), 2u);
    EXPECT_EQ(messages[1].Recipients[1].DelayReason, "");
}

TEST(DoveadmWho, SkipsTheHeadingAndReadsTheColumns) {
    const char* out =
        "username                    # proto (pids)                        (ips)\n"
        "jane@example.org            2 imap  (31204 31210)                 (192.0.2.10 192.0.2.11)\n"
        "bob@example.org             1 pop3  (31300)                       (2001:db8::25)\n"
        "\n"
        "short line\n";
    auto sessions = parseDoveadmWho(out);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(twql::jsonText(toJson(sessions[0])),
              R"({"user":"jane@example.org","protocol":"imap","ip":"192.0.2.10 192.0.2.11","connected":""})");
    EXPECT_EQ(sessions[1].Protocol, "pop3");
    EXPECT_EQ(sessions[1].IP, "2001:db8::25");
    // Three plain columns are still read as user, protocol, address.
    auto plain = parseDoveadmWho("carol imap 198.51.100.4\n");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].IP, "198.51.100.4");
}

TEST_F(ServiceOps, PostfixStatusAsksMailqOnlyWhenRunning) {
    tools.respond("systemctl", "inactive\n", "", 3);
    tools.respond("mailq", "-- 3 Kbytes in 2 Requests.\n");
    auto stopped = getPostfixStatus();
    EXPECT_FALSE(stopped.Running);
    EXPECT_EQ(stopped.QueueSize, 0);
    EXPECT_TRUE(tools.calls("mailq").empty());
    EXPECT_EQ(tools.calls("systemctl"), (std::vector<Args>{{"is-active", "postfix"}}));

    tools.respond("systemctl", "active\n");
    EXPECT_EQ(twql::jsonText(toJson(getPostfixStatus())), R"({"running":true,"queue_size":2})");

    tools.respond("mailq", "", "postqueue: fatal: Queue report unavailable - mail system is down", 69);
    EXPECT_EQ(getPostfixStatus().QueueSize, 0);

    tools.remove("systemctl");
    EXPECT_FALSE(getPostfixStatus().Running);
    EXPECT_FALSE(getDovecotStatus().Running);
}

TEST_F(ServiceOps, QueueListingNeverFails) {
    tools.respond("postqueue", kQueueListing);
    EXPECT_EQ(ListQueue().size(), 2u);
    EXPECT_EQ(tools.calls("postqueue"), (std::vector<Args>{{"-j"}}));
    tools.respond("postqueue", "", "postqueue: fatal: Queue report unavailable", 69);
    EXPECT_TRUE(ListQueue().empty());
    // Output printed before a failure still counts.
    tools.respond("postqueue", kQueueListing, "", 1);
    EXPECT_EQ(ListQueue().size(), 2u);
    tools.remove("postqueue");
    EXPECT_TRUE(ListQueue().empty());
}

TEST_F(ServiceOps, FlushDeleteAndKickReportTheRunError) {
    tools.add("postqueue");
    tools.add("postsuper");
    tools.add("doveadm");
    ASSERT_TRUE(FlushQueue());
    ASSERT_TRUE(DeleteQueueMessage("4Bc7Zq0Kt5z9vRq"));
    ASSERT_TRUE(KickUser("jane@example.org"));
    EXPECT_EQ(tools.allCalls(), (std::vector<std::pair<std::string, Args>>{
                                    {"postqueue", {"-f"}},
                                    {"postsuper", {"-d", "4Bc7Zq0Kt5z9vRq"}},
                                    {"doveadm", {"kick", "jane@example.org"}},
                                }));
    tools.respond("postsuper", "", "postsuper: 4Bc7Zq0Kt5z9vRq: no such file", 1);
    auto failed = DeleteQueueMessage("4Bc7Zq0Kt5z9vRq");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "exit status 1");
    tools.remove("postqueue");
    EXPECT_EQ(FlushQueue().error().message, "\"postqueue\": no such program on PATH");
}

TEST_F(ServiceOps, HostileArgumentsAreRefusedBeforeAnyRun) {
    tools.add("postsuper");
    tools.add("doveadm");
    const char* queueIds[] = {"ALL", "-", "-d", "", "4Bc7 Zq0", "4Bc7\nZq0", "../x", "ab*", "deferred/3F2A",
                              "0123456789012345678901234567890123456789012345678901234567890123456789"};
    for (const char* id : queueIds) {
        auto r = DeleteQueueMessage(id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().code, kBadArgument) << id;
    }
    const char* users[] = {"*", "?", "jane*", "j?ne@example.org", "-a", "--help", "jane doe", "jane\tdoe",
                           "jane\n", "jane\x7f", "jane\x01", ""};
    for (const char* user : users) {
        auto r = KickUser(user);
        ASSERT_FALSE(r) << user;
        EXPECT_EQ(r.error().code, kBadArgument) << user;
    }
    EXPECT_TRUE(tools.allCalls().empty());
    EXPECT_TRUE(checkKickUsername("j-ane@example.org"));
    EXPECT_TRUE(checkQueueId("3F2A1B0C4D"));
}

TEST_F(ServiceOps, UnitControlAnswersInThePastTenseOrWithTheToolsOutput) {
    tools.add("systemctl");
    struct Case {
        UnitAction action;
        std::string_view unit;
        const char* want;
        const char* verb;  // systemctl's first argument
    } cases[] = {
        {UnitAction::Start, kUnitPostfix, "postfix started", "start"},
        {UnitAction::Stop, kUnitDovecot, "dovecot stopped", "stop"},
        {UnitAction::Restart, kUnitWebmail, "tarnwell-webmail restarted", "restart"},
    };
    for (const auto& c : cases) {
        tools.clearCalls();
        auto done = controlUnit(c.action, c.unit);
        ASSERT_TRUE(done) << c.want;
        EXPECT_EQ(*done, c.want);
        EXPECT_EQ(tools.calls("systemctl"), (std::vector<Args>{{c.verb, std::string(c.unit)}}));
    }
    tools.respond("systemctl", "", "Job for postfix.service failed.\n  See \"journalctl -xeu postfix.service\".\n", 1);
    auto failed = controlUnit(UnitAction::Restart, kUnitPostfix);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Job for postfix.service failed.\n  See \"journalctl -xeu postfix.service\".");
    tools.respond("systemctl", "", "", 1);
    EXPECT_EQ(controlUnit(UnitAction::Stop, kUnitPostfix).error().message, "");
    tools.clearCalls();
    EXPECT_FALSE(controlUnit(UnitAction::Stop, "ssh"));
    EXPECT_FALSE(unitJournal("-all", 5));
    EXPECT_TRUE(tools.allCalls().empty());
}

TEST(JournalLines, OutOfRangeOrNonNumericGivesTheDefault) {
    struct Case {
        bool present;
        const char* text;
        int want;
    } cases[] = {
        {false, "", 150}, {true, "0", 150},   {true, "-5", 150}, {true, "2001", 150}, {true, "abc", 150},
        {true, "", 150},  {true, "12x", 150}, {true, "2000", 2000}, {true, "1", 1},   {true, "40", 40},
    };
    for (const auto& c : cases) EXPECT_EQ(journalLineCount(c.present, c.text), c.want) << c.text;
}

TEST_F(ServiceOps, JournalExcerptIsPassedOnUnchanged) {
    const char* out =
        "2026-01-02T09:05:03+0000 mail postfix/qmgr[812]: 4Bc7Zq0Kt5z9vRq: removed\n"
        "2026-01-02T09:05:04+0000 mail postfix/smtpd[901]: connect from unknown[192.0.2.7]\n";
    tools.respond("journalctl", out);
    auto logs = unitJournal(kUnitPostfix, 40);
    ASSERT_TRUE(logs);
    EXPECT_EQ(*logs, out);
    EXPECT_EQ(tools.calls("journalctl"),
              (std::vector<Args>{{"-u", "postfix", "-n", "40", "--no-pager", "--output=short-iso"}}));
    tools.respond("journalctl", "", "Failed to get journal access", 1);
    EXPECT_EQ(unitJournal(kUnitDovecot, 150).error().message, "exit status 1");
}

TEST_F(ServiceOps, SessionsFailWithTheDoveadmContext) {
    tools.respond("doveadm", "username # proto (pids) (ips)\n");
    auto none = GetActiveSessions();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    tools.respond("doveadm", "", "doveadm(root): Error: socket(/run/dovecot/anvil) failed", 75);
    EXPECT_EQ(GetActiveSessions().error().message, "doveadm failed: exit status 75");
}
