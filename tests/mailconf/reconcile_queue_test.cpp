// One reconcile at a time: callers that overlap wait and then run; background requests
// that pile up during a run share one follow-up run, which reports once per request.
#include "mailconf/reconcile_queue.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace twql::mailconf {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// A queue over a fake run that counts runs and overlaps; with holdFirst the first run
// stays open until releaseFirst().
class Queue : public ::testing::Test {
protected:
    Result<void> fakeRun(const ReconcileLog& log) {
        int now = ++active;
        int seen = maxActive.load();
        while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {}
        int n = ++runs;
        log("run " + std::to_string(n));
        if (n == 1 && holdFirst) {
            firstStarted.set_value();
            release.wait();
        } else {
            std::this_thread::sleep_for(20ms);
        }
        --active;
        if (failRuns) return fail("Postfix: reload: postfix reload: exit status 1");
        return {};
    }

    void holdFirstRun() {
        holdFirst = true;
        release = releaser.get_future().share();
    }
    void waitForFirstRun() { ASSERT_EQ(firstStarted.get_future().wait_for(10s), std::future_status::ready); }
    void releaseFirst() { releaser.set_value(); }

    Lines outcomeLines() {
        std::lock_guard guard(outcomeLock);
        return outcome;
    }

    std::atomic<int> runs{0};
    std::atomic<int> active{0};
    std::atomic<int> maxActive{0};
    bool failRuns = false;
    bool holdFirst = false;
    std::promise<void> firstStarted;
    std::promise<void> releaser;
    std::shared_future<void> release;

    std::mutex outcomeLock;
    Lines outcome;
    ReconcileQueue queue{[this](const ReconcileLog& log) { return fakeRun(log); },
                         [this](std::string_view line) {
                             std::lock_guard guard(outcomeLock);
                             outcome.emplace_back(line);
                         }};
};

TEST_F(Queue, OverlappingCallersRunOneAfterTheOther) {
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            Lines log;
            if (queue.runNow([&](std::string_view l) { log.emplace_back(l); }) && log.size() == 1) ++ok;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(maxActive, 1);
    EXPECT_EQ(ok, 4);
    EXPECT_TRUE(outcomeLines().empty());
}

TEST_F(Queue, BackgroundBurstDuringARunSharesOneFollowUpRun) {
    holdFirstRun();
    std::thread first([&] { queue.runBackground("cert upload"); });
    waitForFirstRun();
    // Each of these returns at once: the thread serving "cert upload" serves them too.
    for (const char* reason : {"anti-spam config", "anti-spam whitelist add", "anti-spam whitelist delete"}) {
        auto queued = std::async(std::launch::async, [&, reason] { queue.runBackground(reason); });
        EXPECT_EQ(queued.wait_for(5s), std::future_status::ready) << reason;
    }
    EXPECT_EQ(runs, 1);
    releaseFirst();
    first.join();

    EXPECT_EQ(runs, 2);
    EXPECT_EQ(maxActive, 1);
    EXPECT_EQ(outcomeLines(), (Lines{
                                  "reconcile after cert upload: ok",
                                  "reconcile after anti-spam config: ok",
                                  "reconcile after anti-spam whitelist add: ok",
                                  "reconcile after anti-spam whitelist delete: ok",
                              }));
}

TEST_F(Queue, BackgroundRequestDuringASynchronousRunWaitsThenRunsAndReportsItsError) {
    holdFirstRun();
    failRuns = true;
    std::thread endpoint([&] { (void)queue.runNow([](std::string_view) {}); });
    waitForFirstRun();
    std::thread background([&] { queue.runBackground("backup restore"); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(outcomeLines().empty());
    releaseFirst();
    endpoint.join();
    background.join();

    EXPECT_EQ(runs, 2);
    EXPECT_EQ(maxActive, 1);
    EXPECT_EQ(outcomeLines(), Lines{"reconcile after backup restore: Postfix: reload: postfix reload: exit status 1"});
}

}  // namespace
}  // namespace twql::mailconf
