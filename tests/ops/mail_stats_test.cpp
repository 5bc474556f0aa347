// Mail statistics from journal lines in the forms Debian's journal writes them: offsets
// with and without a colon, submissions on ports 587 and 465, local deliveries, and lines
// of other services that must not count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "ops/mail_stats.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

using namespace twql::ops;

namespace {

// 2026-01-02T10:00:00Z
constexpr int64_t kNow = 1767348000;

}  // namespace

TEST(JournalLineTime, AcceptsOffsetsWithAndWithoutColon) {
    struct Case {
        const char* line;
        std::optional<int64_t> want;
    } cases[] = {
        {"2026-01-02T10:00:00+00:00 mail x", kNow},
        {"2026-01-02T10:00:00+0000 mail x", kNow},
        {"2026-01-02T11:30:00+01:30 mail x", kNow},
        {"2026-01-02T11:30:00+0130 mail x", kNow},
        {"2026-01-02T05:00:00-0500 mail x", kNow},
        {"2026-01-02 10:00:00+00:00 mail x", std::nullopt},
        {"Jan 02 10:00:00 mail postfix", std::nullopt},
        {"2026-01-02T10:00:00Z mail x", std::nullopt},
        {"2026-13-02T10:00:00+0000 x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(journalLineTime(c.line), c.want) << c.line;
}

TEST(MailStatsCounter, ClassifiesSubmissionsAndLocalDeliveries) {
    MailStatsCounter counter(kNow - 3600);
    const char* lines[] = {
        // sent, within the hour: port 587 and port 465
        "2026-01-02T09:30:00+0000 mail postfix/submission/smtpd[2101]: 4Bc7Zq0Kt5z9vRq: client=unknown[192.0.2.9], "
        "sasl_method=PLAIN, sasl_username=jane@example.org",
        "2026-01-02T10:30:00+01:00 mail postfix/smtps/smtpd[2102]: 4Bc7Zq0Kt5z9vRr: client=unknown[192.0.2.9], "
        "sasl_method=LOGIN, sasl_username=bob@example.org",
        // sent, earlier than the hour (exactly at the cut-off does not count for the hour)
        "2026-01-02T09:00:00+0000 mail postfix/submission/smtpd[2103]: 4Bc7Zq0Kt5z9vRs: client=x, sasl_method=PLAIN",
        // port 25 with SASL: not counted
        "2026-01-02T09:40:00+0000 mail postfix/smtpd[2104]: 4Bc7Zq0Kt5z9vRt: client=x, sasl_method=PLAIN",
        // received: LMTP and virtual
        "2026-01-02T09:45:00+0000 mail postfix/lmtp[2201]: 4Bc7Zq0Kt5z9vRu: to=<jane@example.org>, relay=mail[private/dovecot-lmtp], "
        "delay=0.1, status=sent (250 2.0.0 <jane@example.org> Saved)",
        "2026-01-01T12:00:00+0000 mail postfix/virtual[2202]: 4Bc7Zq0Kt5z9vRv: to=<bob@example.org>, status=sent (delivered to maildir)",
        // remote delivery by the SMTP client: not received
        "2026-01-02T09:50:00+0000 mail postfix/smtp[2301]: 4Bc7Zq0Kt5z9vRw: to=<x@example.net>, status=sent (250 ok)",
        // both markers: counted only as sent
        "2026-01-02T09:55:00+0000 mail postfix/submission/smtpd[2105]: sasl_method=PLAIN postfix/lmtp[1] status=sent",
        // other services, short and malformed lines
        "2026-01-02T09:56:00+0000 mail dovecot[700]: imap-login: Login: user=<jane@example.org>, method=PLAIN",
        "2026-01-02T09:56",
        "garbage postfix/lmtp[1] status=sent that is long enough",
        "",
    };
    for (const char* line : lines) counter.add(line);
    EXPECT_EQ(twql::jsonText(toJson(counter.totals())),
              R"({"recv_1h":1,"recv_24h":2,"sent_1h":3,"sent_24h":4})");
}

TEST(MailStats, RunsTheJournalQueryAndZeroesOnFailure) {
    twql::test::FakeTools tools;
    ::setenv("PATH", tools.dir().c_str(), 1);
    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
    tools.respond("journalctl",
                  "-- Journal begins at Thu 2025-12-04 08:00:00 UTC. --\n"
                  "2026-01-02T09:59:00+0000 mail postfix/submission/smtpd[2101]: client=x, sasl_method=PLAIN\n"
                  "2026-01-02T09:59:01+0000 mail postfix/lmtp[2201]: to=<a@b>, status=sent (250 2.0.0 Saved)");
    auto stats = getMailStats(now);
    EXPECT_EQ(stats.Sent1h, 1);
    EXPECT_EQ(stats.Recv24h, 1);
    auto calls = tools.calls("journalctl");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"SYSLOG_FACILITY=2", "--since", journalSinceText(now), "--no-pager",
                                                  "--output=short-iso"}));
    EXPECT_EQ(journalSinceText(now).size(), 19u);

    tools.respond("journalctl", "", "No journal files were found.", 1);
    EXPECT_EQ(twql::jsonText(toJson(getMailStats(now))), R"({"recv_1h":0,"recv_24h":0,"sent_1h":0,"sent_24h":0})");
}

// The journal is scanned a read at a time: lines cut by the end of a read, a last line
// without LF, and long runs of lines that count for nothing must give the counts that
// line-by-line counting gives.
TEST(MailStats, ScanningLargeReadsCountsAsLineByLine) {
    std::string journal;
    const char* kinds[] = {
        "2026-01-02T09:30:00+0000 mail postfix/submission/smtpd[2101]: 4Bc: client=x, sasl_method=PLAIN",
        "2026-01-02T08:30:00+0000 mail postfix/lmtp[2201]: 4Bc: to=<a@b>, status=sent (250 2.0.0 Saved)",
        "2026-01-02T09:40:00+0000 mail postfix/smtpd[2104]: 4Bc: client=x, sasl_method=PLAIN",
        "2026-01-02T09:41:00+0000 mail postfix/smtpd[2104]: connect from unknown[203.0.113.9]",
        "2026-01-02T09:55:00+0000 mail postfix/submission/smtpd[2105]: sasl_method=PLAIN postfix/lmtp[1] status=sent",
    };
    MailStatsCounter byLine(kNow - 3600);
    for (int i = 0; i < 40000; ++i) {
        std::string line = kinds[(i * 7) % 5];
        if (i % 13 == 0) line += std::string(i % 300, 'x');  // lines of many lengths cross the reads
        byLine.add(line);
        journal += line + (i + 1 < 40000 ? "\n" : "");
    }
    MailStatsCounter scanned(kNow - 3600);
    scanned.addLines(journal);
    EXPECT_EQ(twql::jsonText(toJson(scanned.totals())), twql::jsonText(toJson(byLine.totals())));

    twql::test::FakeTools tools;
    ::setenv("PATH", tools.dir().c_str(), 1);
    tools.respond("journalctl", journal);
    auto stats = getMailStats(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    EXPECT_EQ(twql::jsonText(toJson(stats)), twql::jsonText(toJson(byLine.totals())));
    EXPECT_GT(byLine.totals().Sent24h, 0);
    EXPECT_GT(byLine.totals().Recv24h, 0);
}
