// A pool against a private cluster that the tests stop and restart: the pool drops the
// dead sessions and carries on, without being rebuilt.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "db/connect.h"
#include "db/pool.h"
#include "support/pg_cluster.h"

using namespace std::chrono_literals;
using twql::Deadline;
using namespace twql::db;

namespace {

// One PgCluster serves the whole suite. Each test gets its own pool of at most two connections
// from Connect, and TearDown closes it.
class RestartTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { cluster_ = std::make_unique<twql::test::PgCluster>(); }
    static void TearDownTestSuite() { cluster_.reset(); }
    void SetUp() override {
        // A test that stops the server may fail before starting it again; starting it here keeps
        // the next test from inheriting a stopped cluster.
        if (!cluster_->running()) cluster_->start();
        auto connected = Connect(cluster_->url() + "?pool_max_conns=2");
        ASSERT_TRUE(connected) << connected.error().message;
        pool_ = *connected;
    }
    void TearDown() override {
        if (pool_) pool_->close();
    }
    int backendPid() {
        // The 10 s deadline keeps a query against a restarting server from hanging the test; a
        // failure is recorded and 0 returned.
        auto r = pool_->queryRow("SELECT pg_backend_pid()", {}, Deadline::after(10s));
        EXPECT_TRUE(r) << r.error().message;
        return r ? r->int32(0, 0) : 0;
    }
    static std::unique_ptr<twql::test::PgCluster> cluster_;
    std::shared_ptr<Pool> pool_;
};

// Definition of the static member; it is filled in SetUpTestSuite and reset in TearDownTestSuite.
std::unique_ptr<twql::test::PgCluster> RestartTest::cluster_;

TEST_F(RestartTest, PoolWorksAgainAfterTheServerRestarts) {
    Pool* same = pool_.get();
    // backendPid leaves exactly one idle session, which the restart kills; ping must replace it
    // inside the same Pool object.
    int before = backendPid();
    ASSERT_EQ(pool_->stats().idle, 1);
    cluster_->restart();
    auto pinged = pool_->ping(Deadline::after(10s));
    ASSERT_TRUE(pinged) << pinged.error().message;
    EXPECT_EQ(pool_.get(), same);
    EXPECT_NE(backendPid(), before);
    EXPECT_EQ(pool_->stats().total, 1);  // the dead session was dropped, not kept beside the new one
}

TEST_F(RestartTest, ConnectionHeldAcrossARestartFailsOnceAndIsDropped) {
    auto held = pool_->acquire(Deadline::after(10s));
    ASSERT_TRUE(held) << held.error().message;
    cluster_->restart();
    // The held session died with the restart, so this exec fails and marks the connection broken.
    // The error text must fit on one line.
    auto r = (*held)->exec("SELECT 1", {}, Deadline::after(10s));
    ASSERT_FALSE(r);
    EXPECT_TRUE((*held)->isBroken());
    EXPECT_EQ(r.error().message.find('\n'), std::string::npos) << r.error().message;
    // Release drops the broken connection, so total is 0, and the next ping opens a fresh one.
    held->release();
    EXPECT_EQ(pool_->stats().total, 0);
    EXPECT_TRUE(pool_->ping(Deadline::after(10s)));
}

TEST_F(RestartTest, StoppedServerFailsThePingWithinItsDeadline) {
    ASSERT_TRUE(pool_->ping(Deadline::after(10s)));
    cluster_->stop();
    auto start = std::chrono::steady_clock::now();
    // The ping must give up within its 2 s deadline plus 500 ms of slack, carry the connect error
    // text and leave no session counted.
    auto pinged = pool_->ping(Deadline::after(2s));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(pinged);
    EXPECT_LT(took, 2s + 500ms);
    EXPECT_NE(pinged.error().message.find("Connection refused"), std::string::npos) << pinged.error().message;
    EXPECT_EQ(pool_->stats().total, 0);

    // Once the server is back, the same pool connects again without being rebuilt.
    cluster_->start();
    auto again = pool_->ping(Deadline::after(10s));
    EXPECT_TRUE(again) << again.error().message;
}

}  // namespace
