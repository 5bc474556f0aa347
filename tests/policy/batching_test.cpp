// Requests judged together: counts handed out in arrival order within one batch, a batch
// whose requests pass their deadline while it runs, and a connection that goes away while
// its request is being judged.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "db/connection.h"
#include "policy_fixture.h"

using namespace std::chrono_literals;
using twql::Deadline;
using twql::test::PolicyClient;
using twql::test::rcptRequest;
using twql::test::requestText;

namespace {

using Clock = std::chrono::steady_clock;
using Batching = twql::test::PolicyServerTest;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A session of the test's own that holds a table lock until it commits.
twql::db::Connection lockTable(const std::string& url, const std::string& lockSql) {
    auto locker = twql::db::Connection::open(url, Deadline::after(10s));
    EXPECT_TRUE(locker) << locker.error().message;
    EXPECT_TRUE(locker->exec("BEGIN", {}, Deadline::after(10s)));
    EXPECT_TRUE(locker->exec(lockSql, {}, Deadline::after(10s)));
    return std::move(*locker);
}

TEST_F(Batching, MessagesOfOneSenderInOneBatchTakeConsecutiveCountsInArrivalOrder) {
    int64_t id = addMailbox("alice", "example.com", "max_send_per_day = 2");
    PolicyClient client(port_);
    EXPECT_EQ(client.ask(rcptRequest("alice@example.com", "msg-1")), "DUNNO");

    // Sent at once, so read in one go and judged as one batch: two new messages arrive at
    // the limit, around reads of messages already counted.
    struct Step {
        const char* what;
        const char* instance;
        const char* action;
    } steps[] = {
        {"later recipient of message 1 reads 1", "msg-1", "DUNNO"},
        {"message 2 counts 2", "msg-2", "DUNNO"},
        {"message 3 counts 3", "msg-3", "REJECT Daily send limit of 2 messages reached"},
        {"later recipient of message 3 reads 3", "msg-3", "REJECT Daily send limit of 2 messages reached"},
        {"later recipient of message 2 reads 3", "msg-2", "REJECT Daily send limit of 2 messages reached"},
    };
    std::string together;
    for (const auto& s : steps) together += requestText(rcptRequest("alice@example.com", s.instance));
    client.send(together);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(client.reply(), s.action);
    }
    EXPECT_EQ(sendCountToday(id), 3);
}

TEST_F(Batching, SendersOfOneBatchAreJudgedEachOnTheirOwnSettings) {
    addMailbox("dave", "example.com", "active = false");
    addMailbox("erin", "example.com", "enabled_smtp = false");
    int64_t alice = addMailbox("alice", "example.com", "max_send_per_day = 1");
    PolicyClient client(port_);
    client.send(requestText(rcptRequest("dave@example.com", "d")) + requestText(rcptRequest("nobody@example.com", "n")) +
                requestText(rcptRequest("erin@example.com", "e")) + requestText(rcptRequest("alice@example.com", "a")) +
                requestText(rcptRequest("ALICE@example.com", "A")) + requestText(rcptRequest("alice@example.com", "b")));
    EXPECT_EQ(client.reply(), "REJECT Account suspended");
    EXPECT_EQ(client.reply(), "DUNNO");
    EXPECT_EQ(client.reply(), "REJECT SMTP access disabled for this account");
    EXPECT_EQ(client.reply(), "DUNNO");
    EXPECT_EQ(client.reply(), "REJECT Daily send limit of 1 messages reached") << "ALICE is alice";
    EXPECT_EQ(client.reply(), "REJECT Daily send limit of 1 messages reached");
    EXPECT_EQ(sendCountToday(alice), 3);
}

TEST_F(Batching, RequestPastItsDeadlineGetsDunnoWhileALaterOneOfTheBatchGetsItsAnswer) {
    int64_t id = addMailbox("alice", "example.com", "max_send_per_day = 5");
    execSql(fmt::format("INSERT INTO send_rate_log VALUES ({}, CURRENT_DATE, 5)", id));
    // Reads go on; the counter upsert waits for the lock.
    auto locker = lockTable(dbUrl(), "LOCK TABLE send_rate_log IN EXCLUSIVE MODE");

    PolicyClient first(port_);
    PolicyClient second(port_);
    auto started = Clock::now();
    first.send(requestText(rcptRequest("alice@example.com", "first")));
    std::this_thread::sleep_for(400ms);
    second.send(requestText(rcptRequest("alice@example.com", "second")));

    EXPECT_EQ(first.reply(), "DUNNO");
    EXPECT_LT(msSince(started), 1200) << "answered at its deadline, not when the database let go";
    ASSERT_TRUE(locker.exec("COMMIT", {}, Deadline::after(10s)));
    // The first message's upsert was cancelled at its deadline; the second one, still in
    // time, is counted and judged on the real counter.
    EXPECT_EQ(second.reply(), "REJECT Daily send limit of 5 messages reached");
    EXPECT_EQ(sendCountToday(id), 6);
}

TEST_F(Batching, ConnectionClosedWhileItsRequestIsJudgedLeavesOthersUndisturbed) {
    addMailbox("dave", "example.com", "active = false");
    // The sender lookup waits for the lock.
    auto locker = lockTable(dbUrl(), "LOCK TABLE mailboxes IN ACCESS EXCLUSIVE MODE");
    {
        PolicyClient leaving(port_);
        leaving.send(requestText(rcptRequest("dave@example.com", "gone")));
        std::this_thread::sleep_for(50ms);
    }
    // Likely on the descriptor the leaving connection had: its late answer must not land here.
    PolicyClient client(port_);
    EXPECT_EQ(client.ask({{"request", "smtpd_access_policy"}}), "DUNNO");
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(locker.exec("COMMIT", {}, Deadline::after(10s)));
    std::this_thread::sleep_for(300ms);  // the batch finishes
    EXPECT_EQ(client.ask({{"request", "smtpd_access_policy"}, {"instance", "x"}}), "DUNNO");
    EXPECT_EQ(client.ask(rcptRequest("dave@example.com", "here")), "REJECT Account suspended");
}

TEST_F(Batching, FarMoreRequestsSentAheadThanAreReadAtOnceAreAllAnsweredInOrder) {
    addMailbox("dave", "example.com", "active = false");
    // The server stops reading a connection with many unanswered requests and goes on once
    // they are answered, from what it had already buffered.
    constexpr int kRequests = 300;
    std::string ahead;
    for (int i = 0; i < kRequests; ++i)
        ahead += i % 3 == 0 ? requestText({{"request", "smtpd_access_policy"}})
                            : requestText(rcptRequest("dave@example.com", fmt::format("m{}", i)));
    PolicyClient client(port_);
    std::thread sender([&] { client.send(ahead); });
    for (int i = 0; i < kRequests; ++i) {
        auto action = client.reply();
        ASSERT_EQ(action, i % 3 == 0 ? "DUNNO" : "REJECT Account suspended") << "request " << i;
    }
    sender.join();
    EXPECT_EQ(client.ask({{"request", "smtpd_access_policy"}}), "DUNNO");
}

}  // namespace
