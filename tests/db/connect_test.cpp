// Opening the database: password redaction, the two error forms of Connect, and the
// shared PoolRef installing or keeping pools.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "db/connect.h"
#include "db/pool_ref.h"
#include "support/test_database.h"

using namespace std::chrono_literals;
using twql::Deadline;
using namespace twql::db;

namespace {

TEST(RedactPassword, Texts) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"postgres://alice:s3cret@db.example:5432/mail", "postgres://alice:***@db.example:5432/mail"},
        {"postgresql://alice:s3cret@db/mail", "postgresql://alice:***@db/mail"},
        {"failed for postgresql://bob:p%40ss@h/db: refused", "failed for postgresql://bob:***@h/db: refused"},
        {"postgresql://:onlypw@h/db", "postgresql://:***@h/db"},
        {"two postgres://a:x@h1/d and postgresql://b:y@h2/d", "two postgres://a:***@h1/d and postgresql://b:***@h2/d"},
        {"postgresql://alice@db/mail", "postgresql://alice@db/mail"},
        {"postgresql://db:5432/mail", "postgresql://db:5432/mail"},
        {"postgresql://db:5432/mail then me@example.org", "postgresql://db:5432/mail then me@example.org"},
        {"host=db user=alice password=s3cret", "host=db user=alice password=s3cret"},
        {"mysql://alice:s3cret@db/mail", "mysql://alice:s3cret@db/mail"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(redactPassword(c.in), c.want) << c.in;
}

TEST(Connect, UnreachableServerFailsAtPing) {
    auto pool = Connect("postgresql://alice:s3cret@127.0.0.1:1/mail");
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().message,
              "ping: connection to server at \"127.0.0.1\", port 1 failed: Connection refused Is the server running "
              "on that host and accepting TCP/IP connections?");
    EXPECT_EQ(pool.error().code, "");
}

TEST(Connect, RefusedStringFailsAtPoolCreationWithoutThePassword) {
    struct Case {
        const char* in;
        const char* message;
    } cases[] = {
        {"postgresql://alice:s3cret@[::1/mail",
         "create pool: end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
         "\"postgresql://alice:***@[::1/mail\""},
        {"postgresql://alice:s3cret@db/mail?bogus=1", "create pool: invalid URI query parameter: \"bogus\""},
        {"postgresql://alice:s3cret@db/mail?pool_max_conns=none",
         "create pool: invalid pool_max_conns \"none\": want an integer of at least 1"},
        {"host=db password", "create pool: missing \"=\" after \"password\" in connection info string"},
    };
    for (const auto& c : cases) {
        auto pool = Connect(c.in);
        ASSERT_FALSE(pool) << c.in;
        EXPECT_EQ(pool.error().message, c.message);
    }
}

class ConnectTest : public twql::test::DatabaseTest {};

TEST_F(ConnectTest, ReachableServerGivesAPingedPool) {
    auto pool = Connect(dbUrl());
    ASSERT_TRUE(pool) << pool.error().message;
    EXPECT_EQ((*pool)->stats().idle, 1);  // the ping's connection stays for the next user
    (*pool)->close();
}

TEST_F(ConnectTest, FailedTryConnectKeepsTheOldPool) {
    auto good = Connect(dbUrl());
    ASSERT_TRUE(good) << good.error().message;
    PoolRef ref("postgresql://alice:s3cret@127.0.0.1:1/mail", *good);
    auto tried = ref.TryConnect();
    ASSERT_FALSE(tried);
    EXPECT_EQ(tried.error().message.rfind("ping: connection to server at \"127.0.0.1\", port 1 failed", 0), 0u)
        << tried.error().message;
    EXPECT_EQ(ref.Get(), *good);
    EXPECT_TRUE(ref.Get()->ping(Deadline::after(10s)));
    EXPECT_EQ(ref.dsn(), "postgresql://alice:s3cret@127.0.0.1:1/mail");
    (*good)->close();
}

TEST_F(ConnectTest, TryConnectInstallsAPoolWhereThereWasNone) {
    PoolRef ref(dbUrl());
    EXPECT_EQ(ref.Get(), nullptr);
    auto tried = ref.TryConnect();
    ASSERT_TRUE(tried) << tried.error().message;
    ASSERT_NE(ref.Get(), nullptr);
    EXPECT_TRUE(ref.Get()->ping());
    ref.Get()->close();
}

TEST_F(ConnectTest, TryConnectReplacesThePoolAfterInFlightUsersFinish) {
    auto first = Connect(dbUrl());
    ASSERT_TRUE(first);
    std::shared_ptr<Pool> old = *first;
    PoolRef ref(dbUrl(), old);
    auto held = old->acquire();  // a request still working on the old pool
    ASSERT_TRUE(held);

    std::atomic<bool> replaced{false};
    std::thread installer([&] { replaced = ref.TryConnect().has_value(); });
    while (ref.Get() == old) std::this_thread::yield();
    // New callers already get the new pool while the old one waits for our connection.
    EXPECT_TRUE(ref.Get()->ping());
    EXPECT_TRUE((*held)->exec("SELECT 1"));
    held->release();
    installer.join();
    EXPECT_TRUE(replaced);
    EXPECT_TRUE(old->isClosed());
    EXPECT_EQ(old->stats().total, 0);
    ref.Get()->close();
}

}  // namespace
