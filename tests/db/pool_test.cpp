// The pool against the test server: sharing among threads, waiting for a slot, deadlines,
// dropping broken or dirty connections, closing, and the pool_* settings in use.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/error_codes.h"
#include "db/pool.h"
#include "support/test_database.h"

using namespace std::chrono_literals;
using twql::Deadline;
using namespace twql::db;

namespace {

// Fixture whose own pool() acts as an observer. It reads pg_stat_activity and terminates backends
// of the pools built by makePool, so those checks never take a slot from the pool under test,
// which is often limited to one connection.
class PoolTest : public twql::test::DatabaseTest {
protected:
    // A pool on the test database with extra pool settings; closed before the database goes.
    std::shared_ptr<Pool> makePool(const std::string& settings) {
        // The settings become the URL's query string, so several of them are joined with '&', as
        // in "pool_max_conns=1&pool_min_conns=1".
        auto p = Pool::create(dbUrl() + "?" + settings);
        // The streamed message is evaluated only when the expectation fails, so p.error() is read
        // only on a failed create.
        EXPECT_TRUE(p) << p.error().message;
        // A failed create marks the test failed and returns null; callers then stop on their own
        // ASSERT_TRUE(p).
        if (!p) return nullptr;
        // Recorded so that TearDown closes every pool, even when a test stops early on a fatal
        // assertion.
        pools_.push_back(*p);
        return *p;
    }
    void TearDown() override {
        // Every pool closes before the base TearDown runs, so none of their sessions is left open
        // at that point.
        for (auto& p : pools_) p->close();
        pools_.clear();
        DatabaseTest::TearDown();
    }
    int pidOf(Pool& p) {
        // With pool_max_conns=1 every query runs on the single session, so an unchanged pid means
        // reuse and a new pid means replacement. A failed query is recorded and yields 0.
        auto r = p.queryRow("SELECT pg_backend_pid()");
        EXPECT_TRUE(r) << r.error().message;
        return r ? r->int32(0, 0) : 0;
    }
    // Waits (without a time limit of its own) until the server has removed the backend.
    void awaitBackendGone(int pid) {
        for (;;) {
            // pg_terminate_backend only signals the backend, so its row can linger in
            // pg_stat_activity; this polls every 10 ms through the observer pool until the count
            // is 0. A failed query ends this helper through ASSERT_TRUE, but the calling test goes
            // on.
            auto r = pool()->queryRow("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", Params().int32(pid));
            ASSERT_TRUE(r);
            if (r->int64(0, 0) == 0) return;
            std::this_thread::sleep_for(10ms);
        }
    }
    std::vector<std::shared_ptr<Pool>> pools_;
};

TEST_F(PoolTest, ManyThreadsShareFewConnections) {
    execSql("CREATE TABLE hits (thread INT, n INT)");
    auto p = makePool("pool_max_conns=3");
    ASSERT_TRUE(p);
    // 8 threads of 25 inserts push 200 statements through at most 3 sessions, so threads must
    // queue for a slot. failures is atomic because every thread increments it.
    constexpr int kThreads = 8, kEach = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                if (!p->exec("INSERT INTO hits VALUES ($1, $2)", Params().int32(t).int32(i))) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    auto count = p->queryRow("SELECT count(*) FROM hits");
    ASSERT_TRUE(count);
    EXPECT_EQ(count->int64(0, 0), kThreads * kEach);
    PoolStats s = p->stats();
    // After every thread has joined, nothing is checked out: total lies in 1..3, inUse is 0 and
    // every session sits idle.
    EXPECT_LE(s.total, 3);
    EXPECT_GE(s.total, 1);
    EXPECT_EQ(s.inUse, 0);
    EXPECT_EQ(s.idle, s.total);
}

TEST_F(PoolTest, ExhaustedPoolHonoursTheAcquireDeadline) {
    auto p = makePool("pool_max_conns=1");
    ASSERT_TRUE(p);
    auto held = p->acquire();
    ASSERT_TRUE(held) << held.error().message;
    int pid = (*held)->backendPid();
    EXPECT_EQ(p->stats().inUse, 1);

    // The only slot is held, so this wait can end only through its 100 ms deadline, reported with
    // code "deadline".
    auto waited = p->acquire(Deadline::after(100ms));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message, "context deadline exceeded");
    EXPECT_EQ(waited.error().code, "deadline");

    // Release puts the session back without closing it; the 5 s deadline only keeps a broken
    // release from hanging the check.
    held->release();
    auto next = p->acquire(Deadline::after(5s));
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)->backendPid(), pid);  // the same session, reused
}

TEST_F(PoolTest, AcquireTimeoutSettingBoundsAnUnlimitedCaller) {
    // The setting bounds the first acquire too, connecting included: long enough for a
    // loaded machine to open a session, yet far below an unlimited wait.
    auto p = makePool("pool_max_conns=1&pool_acquire_timeout=1s");
    ASSERT_TRUE(p);
    auto held = p->acquire();
    ASSERT_TRUE(held) << held.error().message;
    auto start = std::chrono::steady_clock::now();
    // No deadline is passed, so only pool_acquire_timeout ends the wait. 900 ms allows timer slack
    // under 1 s, and 10 s separates a bounded wait from an endless one.
    auto waited = p->acquire();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().code, "deadline");
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 10s);
}

TEST_F(PoolTest, WaiterGetsTheConnectionWhenItComesBack) {
    auto p = makePool("pool_max_conns=1");
    ASSERT_TRUE(p);
    auto held = p->acquire();
    ASSERT_TRUE(held);
    std::atomic<bool> got{false};
    // The waiter blocks inside acquire; got becomes true only if it both receives a connection and
    // runs a statement on it.
    std::thread waiter([&] {
        auto c = p->acquire();
        got = c.has_value() && (*c)->exec("SELECT 1").has_value();
    });
    // Released only once the waiter waits: a release before its acquire would hand it an
    // idle connection and prove nothing.
    while (p->stats().waiting == 0) std::this_thread::yield();
    held->release();
    waiter.join();
    EXPECT_TRUE(got);
}

TEST_F(PoolTest, QueryDeadlineCancelsAndTheConnectionStaysInThePool) {
    auto p = makePool("pool_max_conns=1");
    ASSERT_TRUE(p);
    int pid = pidOf(*p);
    auto start = std::chrono::steady_clock::now();
    // pg_sleep(5) outlasts the 200 ms deadline. The call must fail with "deadline" well before 5
    // s, the backend must no longer be active, and the next query must run on the same pid with
    // total still 1, so the statement was cancelled and the session kept.
    auto r = p->exec("SELECT pg_sleep(5)", {}, Deadline::after(200ms));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "deadline");
    EXPECT_LT(took, 3s);
    // Checked through the observer pool, because p's only session is the one being inspected.
    auto busy = pool()->queryRow("SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND state = 'active'",
                                 Params().int32(pid));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->int64(0, 0), 0) << "the statement still runs on the server";
    EXPECT_EQ(pidOf(*p), pid);
    EXPECT_EQ(p->stats().total, 1);
}

TEST_F(PoolTest, ConnectionThatBrokeWhileHeldIsDropped) {
    auto p = makePool("pool_max_conns=2");
    ASSERT_TRUE(p);
    auto held = p->acquire();
    ASSERT_TRUE(held);
    int pid = (*held)->backendPid();
    // The backend is killed while the connection is checked out. The exec then fails, with the 10
    // s deadline bounding the wait, and release drops the connection instead of idling it: total
    // becomes 0 and the next query gets a new pid.
    ASSERT_TRUE(pool()->exec("SELECT pg_terminate_backend($1)", Params().int32(pid)));
    EXPECT_FALSE((*held)->exec("SELECT 1", {}, Deadline::after(10s)));
    held->release();
    EXPECT_EQ(p->stats().total, 0);
    int fresh = pidOf(*p);
    EXPECT_NE(fresh, pid);
}

TEST_F(PoolTest, IdleConnectionThatBrokeIsReplacedOnAcquire) {
    auto p = makePool("pool_max_conns=1");
    ASSERT_TRUE(p);
    // pidOf leaves one idle session. Once its backend is gone, ping must discard the dead idle
    // session and connect anew, so the pid changes while total stays 1.
    int pid = pidOf(*p);
    ASSERT_EQ(p->stats().idle, 1);
    ASSERT_TRUE(pool()->exec("SELECT pg_terminate_backend($1)", Params().int32(pid)));
    awaitBackendGone(pid);
    auto pinged = p->ping(Deadline::after(10s));
    EXPECT_TRUE(pinged) << pinged.error().message;
    EXPECT_NE(pidOf(*p), pid);
    EXPECT_EQ(p->stats().total, 1);
}

TEST_F(PoolTest, ConnectionLeftInATransactionIsNotReused) {
    auto p = makePool("pool_max_conns=2");
    ASSERT_TRUE(p);
    {
        // c goes out of scope while BEGIN is still in effect. A session inside an open transaction
        // must not return to the idle set, so total falls to 0 instead of 1.
        auto c = p->acquire();
        ASSERT_TRUE(c);
        ASSERT_TRUE((*c)->exec("BEGIN"));
    }
    EXPECT_EQ(p->stats().total, 0);
}

TEST_F(PoolTest, CloseWaitsForHandedOutConnections) {
    auto p = makePool("pool_max_conns=2");
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->ping());  // one idle connection
    auto held = p->acquire();
    ASSERT_TRUE(held);
    // close runs on its own thread because it blocks until held comes back. The loop spins until
    // the pool is marked closed, so the acquire below meets a closed pool instead of racing close.
    std::thread closer([&] { p->close(); });
    while (!p->isClosed()) std::this_thread::yield();
    auto refused = p->acquire();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "closed pool");
    EXPECT_EQ(refused.error().code, "closed");
    EXPECT_TRUE((*held)->exec("SELECT 1"));  // the holder finishes its work
    held->release();
    // close returns only after the release; total 0 shows that both the held session and the idle
    // one from ping were closed.
    closer.join();
    EXPECT_EQ(p->stats().total, 0);
}

TEST_F(PoolTest, PreparedStatementsPerConnection) {
    auto p = makePool("pool_max_conns=1");
    ASSERT_TRUE(p);
    for (int i = 0; i < 3; ++i) {
        auto r = p->execPrepared("plus_one", "SELECT $1::int + 1", Params().int32(i));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->int32(0, 0), i + 1);
    }
    // pg_prepared_statements lists only the current session's statements. With one connection this
    // query runs on the session that ran execPrepared, and a count of 1 shows that three calls
    // prepared plus_one once.
    auto prepared = p->queryRow("SELECT count(*) FROM pg_prepared_statements WHERE name = 'plus_one'");
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->int64(0, 0), 1);
}

TEST_F(PoolTest, InTransactionCommitsOrRollsBack) {
    execSql("CREATE TABLE items (name TEXT)");
    // Uses the fixture's pool. A body that returns success commits; one that returns an error
    // rolls back. So 'dropped' vanishes, only 'kept' remains, and neither call leaves a connection
    // checked out.
    auto p = pool();
    ASSERT_TRUE(p);
    auto ok = p->inTransaction([](Connection& c) -> twql::Result<void> {
        // The exec error becomes the body's own failure, so a failed insert would also roll back.
        if (auto r = c.exec("INSERT INTO items VALUES ('kept')"); !r) return std::unexpected(r.error());
        return {};
    });
    EXPECT_TRUE(ok);
    auto failed = p->inTransaction([](Connection& c) -> twql::Result<void> {
        if (auto r = c.exec("INSERT INTO items VALUES ('dropped')"); !r) return std::unexpected(r.error());
        return twql::fail("body says no");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "body says no");
    auto names = p->queryRow("SELECT string_agg(name, ',') FROM items");
    ASSERT_TRUE(names);
    EXPECT_EQ(names->text(0, 0), "kept");
    EXPECT_EQ(p->stats().inUse, 0);
}

TEST_F(PoolTest, LifetimeAndIdleLimitsRetireConnections) {
    struct Case {
        const char* settings;
        bool reused;
    } cases[] = {
        {"pool_max_conns=1", true},
        {"pool_max_conns=1&pool_max_conn_lifetime=1ms", false},
        {"pool_max_conns=1&pool_max_conn_idle_time=1ms", false},
        {"pool_max_conns=1&pool_max_conn_idle_time=1ms&pool_min_conns=1", true},
    };
    // Each case opens a new pool, takes a pid, sleeps 5 ms and takes it again. With no limit the
    // session is reused. A 1 ms lifetime or idle time is exceeded by the sleep, so a new backend
    // appears. pool_min_conns=1 keeps the single idle session despite the 1 ms idle limit.
    for (const auto& c : cases) {
        auto p = makePool(c.settings);
        ASSERT_TRUE(p);
        int first = pidOf(*p);
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(pidOf(*p) == first, c.reused) << c.settings;
    }
}

TEST_F(PoolTest, ConnectionFailureGivesTheSlotBack) {
    // Connecting to this address is expected to fail. Three pings against a single slot, followed
    // by total 0, show that no failed attempt stays counted. The pool is not made by makePool, so
    // it is closed here.
    auto p = Pool::create("postgresql://u@127.0.0.1:1/db?pool_max_conns=1");
    ASSERT_TRUE(p);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE((*p)->ping(Deadline::after(5s)));
    EXPECT_EQ((*p)->stats().total, 0);
    (*p)->close();
}

}  // namespace
