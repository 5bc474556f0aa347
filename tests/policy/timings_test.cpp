// The stage histograms a benchmark asks for: every judged request is counted once in each
// stage it went through, and the file is there when the server stops.
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "policy_fixture.h"
#include "support/temp_dir.h"

using twql::test::PolicyClient;
using twql::test::rcptRequest;

namespace {

using Timings = twql::test::PolicyServerTest;

// stage -> requests (or batches) over every bucket.
std::map<std::string, long long> stageTotals(const std::string& text) {
    std::map<std::string, long long> totals;
    std::istringstream in(text);
    std::string stage, bound;
    long long count = 0;
    while (in >> stage >> bound >> count) totals[stage] += count;
    return totals;
}

TEST_F(Timings, EveryJudgedRequestIsCountedInTheStagesItWentThrough) {
    addMailbox("alice", "example.com", "max_send_per_day = 5");
    twql::test::TempDir dir;
    auto path = (dir.path() / "timings").string();  // no TWQL_ROOT here: the logical path is the real one
    twql::policy::DaemonOptions options;
    options.timingsPath = path;
    twql::policy::Daemon daemon(twql::policy::Store(poolRef_), options);
    int port = twql::test::startDaemon(daemon);
    ASSERT_NE(port, 0);
    {
        PolicyClient client(port);
        EXPECT_EQ(client.ask(rcptRequest("alice@example.com", "m1")), "DUNNO");   // counts a message
        EXPECT_EQ(client.ask(rcptRequest("alice@example.com", "m1")), "DUNNO");   // reads it
        EXPECT_EQ(client.ask(rcptRequest("nobody@example.com", "n1")), "DUNNO");  // looked up, not ours
        EXPECT_EQ(client.ask({{"request", "smtpd_access_policy"}, {"protocol_state", "RCPT"}}), "DUNNO");
    }
    daemon.stop();

    auto totals = stageTotals(twql::test::readFile(path));
    EXPECT_EQ(totals["queue_wait"], 3) << "the unauthenticated request never waits for the database";
    EXPECT_EQ(totals["lookup"], 3);
    EXPECT_EQ(totals["upsert"], 1) << "only the counted message waits for the upsert";
    EXPECT_EQ(totals["hand_back"], 3);
    EXPECT_EQ(totals["total"], 3);
    EXPECT_EQ(totals["batch_size"], 3) << "asked one at a time: a batch each";
}

}  // namespace
