// The server fails open: no pool yet, a pool installed later, a database that holds a
// statement, one that never answers, one that is stopped and one that is frozen — "DUNNO"
// promptly in each case, and limits again, by themselves, once the database is back.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/connect.h"
#include "db/connection.h"
#include "db/schema.h"
#include "policy_fixture.h"
#include "support/pg_cluster.h"

using namespace std::chrono_literals;
using twql::Deadline;
using twql::test::PolicyClient;
using twql::test::rcptRequest;

namespace {

using Clock = std::chrono::steady_clock;

// The answer is due 950 ms after the request is read, whatever the database does (the
// cancel and clean-up come later); the rest is slack for a busy test machine.
constexpr auto kPrompt = 1100ms;

using DatabaseFailure = twql::test::PolicyServerTest;

TEST_F(DatabaseFailure, WithoutPoolDunnoAndWithAPoolInstalledLaterLimitsApply) {
    addMailbox("dave", "example.com", "active = false");
    auto ref = std::make_shared<twql::db::PoolRef>(dbUrl(), nullptr);
    twql::policy::Daemon daemon{twql::policy::Store(ref)};
    int port = twql::test::startDaemon(daemon);
    PolicyClient client(port);
    EXPECT_EQ(client.ask(rcptRequest("dave@example.com", "a")), "DUNNO");

    auto connected = ref->TryConnect();
    ASSERT_TRUE(connected) << connected.error().message;
    // Same connection, no restart: the pool is read on every request.
    EXPECT_EQ(client.ask(rcptRequest("dave@example.com", "b")), "REJECT Account suspended");
    daemon.stop();
    ref->Get()->close();
}

TEST_F(DatabaseFailure, StatementHeldByALockIsCancelledAtTheDeadline) {
    int64_t id = addMailbox("alice", "example.com", "max_send_per_day = 5");
    PolicyClient client(port_);
    EXPECT_EQ(client.ask(rcptRequest("alice@example.com", "before")), "DUNNO");
    ASSERT_EQ(sendCountToday(id), 1);

    auto locker = twql::db::Connection::open(dbUrl(), Deadline::after(10s));
    ASSERT_TRUE(locker) << locker.error().message;
    ASSERT_TRUE(locker->exec("BEGIN", {}, Deadline::after(10s)));
    ASSERT_TRUE(locker->exec("LOCK TABLE send_rate_log IN ACCESS EXCLUSIVE MODE", {}, Deadline::after(10s)));

    // The counter upsert waits for the lock, which is held until after the reply: any
    // answer at all means the deadline cut the statement short.
    auto started = Clock::now();
    EXPECT_EQ(client.ask(rcptRequest("alice@example.com", "blocked")), "DUNNO");
    auto took = Clock::now() - started;
    EXPECT_LT(took, kPrompt) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    ASSERT_TRUE(locker->exec("COMMIT", {}, Deadline::after(10s)));
    // The cancelled statement changed nothing, and the session is usable again.
    EXPECT_EQ(sendCountToday(id), 1);
    EXPECT_EQ(client.ask(rcptRequest("alice@example.com", "after")), "DUNNO");
    EXPECT_EQ(sendCountToday(id), 2);
}

TEST_F(DatabaseFailure, DatabaseThatNeverAnswersGivesDunnoWithinTheDeadline) {
    // Accepts connections (in the kernel's backlog) and never says a word.
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string url = "postgresql://postgres@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
    auto pool = twql::db::Pool::create(url);
    ASSERT_TRUE(pool) << pool.error().message;
    auto ref = std::make_shared<twql::db::PoolRef>(url, *pool);
    twql::policy::Daemon daemon{twql::policy::Store(ref)};
    int port = twql::test::startDaemon(daemon);

    PolicyClient client(port);
    for (const char* instance : {"one", "two"}) {
        auto started = Clock::now();
        EXPECT_EQ(client.ask(rcptRequest("alice@example.com", instance)), "DUNNO");
        auto took = Clock::now() - started;
        EXPECT_LT(took, kPrompt) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    daemon.stop();
    ::close(silent);
}

// A pool on the cluster's database with the schema and one suspended mailbox, dave@example.com:
// its answer tells a judged request from the fail-open "DUNNO".
std::shared_ptr<twql::db::Pool> poolWithSuspendedDave(twql::test::PgCluster& cluster) {
    auto pool = twql::db::Connect(cluster.url());
    EXPECT_TRUE(pool) << pool.error().message;
    if (!pool) return nullptr;
    EXPECT_TRUE(twql::db::InitializeSchema(**pool, Deadline::after(60s)));
    auto seeded = (*pool)->exec(
        "WITH d AS (INSERT INTO domains (name) VALUES ('example.com') RETURNING id) "
        "INSERT INTO mailboxes (domain_id, username, password, active) SELECT id, 'dave', 'x', false FROM d",
        {}, Deadline::after(10s));
    EXPECT_TRUE(seeded) << seeded.error().message;
    return *pool;
}

TEST(DatabaseStopped, AnswersDunnoPromptlyAndLimitsReturnWithTheDatabase) {
    twql::test::PgCluster cluster;
    auto pool = poolWithSuspendedDave(cluster);
    ASSERT_TRUE(pool);
    auto ref = std::make_shared<twql::db::PoolRef>(cluster.url(), pool);
    twql::policy::Daemon daemon{twql::policy::Store(ref)};
    int port = twql::test::startDaemon(daemon);

    PolicyClient client(port);
    EXPECT_EQ(client.ask(rcptRequest("dave@example.com", "up")), "REJECT Account suspended");

    cluster.stop();
    for (const char* instance : {"down-1", "down-2", "down-3"}) {
        auto started = Clock::now();
        EXPECT_EQ(client.ask(rcptRequest("dave@example.com", instance)), "DUNNO");
        auto took = Clock::now() - started;
        EXPECT_LT(took, kPrompt) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }

    cluster.start();
    EXPECT_EQ(client.ask(rcptRequest("dave@example.com", "back")), "REJECT Account suspended");
    daemon.stop();
    pool->close();
}

// Every process of a cluster, found from one of its backends: the postmaster is the
// backend's parent, the rest are the postmaster's children.
std::vector<pid_t> clusterProcesses(const std::string& url) {
    auto conn = twql::db::Connection::open(url, Deadline::after(10s));
    EXPECT_TRUE(conn) << conn.error().message;
    if (!conn) return {};
    auto parentOf = [](pid_t pid) -> pid_t {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        auto close = text.rfind(')');
        if (close == std::string::npos) return 0;
        char state;
        int ppid = 0;
        std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid);
        return ppid;
    };
    pid_t postmaster = parentOf(conn->backendPid());
    std::vector<pid_t> pids{postmaster};
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid > 0 && parentOf(pid) == postmaster) pids.push_back(pid);
    }
    return pids;
}

// SIGSTOP to every process of the cluster; SIGCONT when it ends, whatever happened.
class Frozen {
public:
    explicit Frozen(std::vector<pid_t> pids) : pids_(std::move(pids)) {
        for (pid_t p : pids_) ::kill(p, SIGSTOP);
    }
    ~Frozen() { thaw(); }
    void thaw() {
        for (pid_t p : pids_) ::kill(p, SIGCONT);
        pids_.clear();
    }

private:
    std::vector<pid_t> pids_;
};

TEST(DatabaseFrozen, AnswersDunnoWithinTheDeadlineAndRecoversByItselfWhenThawed) {
    twql::test::PgCluster cluster;
    auto pool = poolWithSuspendedDave(cluster);
    ASSERT_TRUE(pool);
    auto ref = std::make_shared<twql::db::PoolRef>(cluster.url(), pool);
    twql::policy::Daemon daemon{twql::policy::Store(ref)};
    int port = twql::test::startDaemon(daemon);

    PolicyClient client(port);
    EXPECT_EQ(client.ask(rcptRequest("dave@example.com", "up")), "REJECT Account suspended");

    Frozen frozen(clusterProcesses(cluster.url()));
    for (const char* instance : {"frozen-1", "frozen-2", "frozen-3", "frozen-4"}) {
        auto started = Clock::now();
        EXPECT_EQ(client.ask(rcptRequest("dave@example.com", instance)), "DUNNO");
        auto took = Clock::now() - started;
        EXPECT_LT(took, kPrompt) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }

    frozen.thaw();
    auto thawed = Clock::now();
    std::optional<std::string> action;
    while (Clock::now() - thawed < 5s) {
        action = client.ask(rcptRequest("dave@example.com", "back"));
        if (action != "DUNNO") break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(action, "REJECT Account suspended") << "not back within 5 s of the thaw";
    daemon.stop();
    pool->close();
}

}  // namespace
