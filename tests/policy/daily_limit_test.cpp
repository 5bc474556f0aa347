// The daily message limit: one count per message instance, reads for its further
// recipients, distinct counts under concurrency, and the expiry of remembered instances.
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "policy_fixture.h"

using namespace std::chrono_literals;
using twql::test::PolicyClient;
using twql::test::rcptRequest;

namespace {

using DailyLimit = twql::test::PolicyServerTest;

// Reject text for a mailbox whose max_send_per_day is 2; the count in it is the limit, not the
// current count.
const std::string kReject2 = "REJECT Daily send limit of 2 messages reached";

// Each step sends one request and then reads today's counter. A new instance takes the next count
// and is rejected once that count passes the limit: msg-3 gets 3 > 2. A repeated instance leaves
// the counter alone, yet its answer follows the counter as it stands now, so the late msg-1
// recipient is rejected at 3 although msg-1 itself passed at 1.
TEST_F(DailyLimit, ThirdMessageOfTheDayIsRejectedAndFurtherRecipientsOnlyRead) {
    int64_t id = addMailbox("alice", "example.com", "max_send_per_day = 2");
    PolicyClient client(port_);
    // countAfter is today's counter after the step, read straight from the database rather than
    // from the answer.
    struct Step {
        const char* what;
        const char* instance;
        const char* action;
        int64_t countAfter;
    } steps[] = {
        {"message 1", "msg-1", "DUNNO", 1},
        {"message 2", "msg-2", "DUNNO", 2},
        {"second recipient of message 2", "msg-2", "DUNNO", 2},
        {"message 3", "msg-3", "REJECT Daily send limit of 2 messages reached", 3},
        {"second recipient of message 3", "msg-3", "REJECT Daily send limit of 2 messages reached", 3},
        {"late recipient of message 1 reads the grown counter", "msg-1",
         "REJECT Daily send limit of 2 messages reached", 3},
        {"message 4 keeps counting", "msg-4", "REJECT Daily send limit of 2 messages reached", 4},
    };
    for (const auto& s : steps) {
        // Labels any failure with the step's description, since every step goes through the same
        // two assertions.
        SCOPED_TRACE(s.what);
        EXPECT_EQ(client.ask(rcptRequest("alice@example.com", s.instance)), s.action);
        EXPECT_EQ(sendCountToday(id), s.countAfter);
    }
}

// An empty instance gives nothing to remember, so the request is answered from the current count
// and adds nothing to it.
TEST_F(DailyLimit, RequestWithoutInstanceOnlyReads) {
    int64_t id = addMailbox("alice", "example.com", "max_send_per_day = 2");
    PolicyClient client(port_);
    EXPECT_EQ(client.ask(rcptRequest("alice@example.com", "")), "DUNNO");
    EXPECT_EQ(sendCountToday(id), 0);
}

TEST_F(DailyLimit, YesterdaysCounterDoesNotCount) {
    int64_t id = addMailbox("alice", "example.com", "max_send_per_day = 2");
    // Yesterday's row alone holds 50, well past the limit of 2; the first message today still
    // passes and starts today's row at 1.
    execSql(fmt::format("INSERT INTO send_rate_log VALUES ({}, CURRENT_DATE - 1, 50)", id));
    PolicyClient client(port_);
    EXPECT_EQ(client.ask(rcptRequest("alice@example.com", "today-1")), "DUNNO");
    EXPECT_EQ(sendCountToday(id), 1);
}

// Eight connections, each sending distinct instances, race for one mailbox's counter. Each count
// must go to exactly one request.
TEST_F(DailyLimit, ConcurrentClientsForOneMailboxGetDistinctCounts) {
    constexpr int kClients = 8;
    constexpr int kMessagesEach = 25;
    // 8 × 25 = 200 messages against a limit of 100, so exactly half should pass.
    constexpr int kLimit = kClients * kMessagesEach / 2;
    int64_t id = addMailbox("busy", "example.com", fmt::format("max_send_per_day = {}", kLimit));
    // One slot per client, so each thread writes only its own entry and needs no lock.
    std::vector<int> accepted(kClients, 0);
    std::vector<int> rejected(kClients, 0);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            PolicyClient client(port_);
            for (int m = 0; m < kMessagesEach; ++m) {
                auto action = client.ask(rcptRequest("busy@example.com", fmt::format("c{}-m{}", c, m)));
                if (action == "DUNNO") ++accepted[c];
                // An answer that is neither DUNNO nor this exact reject text is counted nowhere,
                // so the totals below would come up short.
                if (action == fmt::format("REJECT Daily send limit of {} messages reached", kLimit)) ++rejected[c];
            }
        });
    }
    for (auto& t : clients) t.join();
    int totalAccepted = 0;
    int totalRejected = 0;
    for (int c = 0; c < kClients; ++c) {
        totalAccepted += accepted[c];
        totalRejected += rejected[c];
    }
    // Every count from 1 to 200 was handed out exactly once: 100 within the limit.
    EXPECT_EQ(totalAccepted, kLimit);
    // 200 − 100 = 100 rejected; rejected messages are still counted.
    EXPECT_EQ(totalRejected, kClients * kMessagesEach - kLimit);
    // The counter ends at 200, one per instance, with none lost or doubled.
    EXPECT_EQ(sendCountToday(id), kClients * kMessagesEach);
}

// Remembered instances are shared between connections: the second ask reads, it does not count.
TEST_F(DailyLimit, SameInstanceFromTwoConnectionsIsCountedOnce) {
    int64_t id = addMailbox("alice", "example.com", "max_send_per_day = 10");
    PolicyClient first(port_);
    PolicyClient second(port_);
    EXPECT_EQ(first.ask(rcptRequest("alice@example.com", "shared")), "DUNNO");
    EXPECT_EQ(second.ask(rcptRequest("alice@example.com", "shared")), "DUNNO");
    EXPECT_EQ(sendCountToday(id), 1);
}

// Forgetting needs both things: the instance must be older than ten minutes, and a cleaner pass
// must run after that.
TEST_F(DailyLimit, InstanceIsForgottenAfterTheCleanerPassOnceOlderThanTenMinutes) {
    int64_t id = addMailbox("gina", "example.com", "max_send_per_day = 1");
    PolicyClient client(port_);
    EXPECT_EQ(client.ask(rcptRequest("gina@example.com", "old")), "DUNNO");
    EXPECT_EQ(sendCountToday(id), 1);

    // 9 minutes is under the threshold, so this pass keeps the instance.
    advanceClock(9min);
    daemon_->sweepSeen();
    EXPECT_EQ(client.ask(rcptRequest("gina@example.com", "old")), "DUNNO") << "9 minutes: still remembered";
    EXPECT_EQ(sendCountToday(id), 1);

    // Now 11 minutes old, but without another pass it is still remembered.
    advanceClock(2min);
    EXPECT_EQ(client.ask(rcptRequest("gina@example.com", "old")), "DUNNO") << "no cleaner pass yet";
    EXPECT_EQ(sendCountToday(id), 1);

    daemon_->sweepSeen();
    // Forgotten, "old" takes count 2, which passes the limit of 1.
    EXPECT_EQ(client.ask(rcptRequest("gina@example.com", "old")), "REJECT Daily send limit of 1 messages reached")
        << "11 minutes and a cleaner pass: counted as new";
    EXPECT_EQ(sendCountToday(id), 2);
}

}  // namespace
