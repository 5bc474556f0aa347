// What a client can make the policy server hold is bounded: connections (a full table
// drops the longest-idle one, idle ones are closed, the descriptor limit is raised at
// start-up), answers a client does not read, remembered message instances (fixed-size keys, a bounded table), and the
// database sessions, which the admin API's pool cannot take away.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "policy/descriptor_limit.h"
#include "policy/seen_instances.h"
#include "policy_fixture.h"

using namespace std::chrono_literals;
using twql::policy::SeenInstances;
using twql::policy::SteadyClock;
using twql::test::PolicyClient;
using twql::test::rcptRequest;

namespace {

const twql::test::Attrs kUnauthenticated = {{"request", "smtpd_access_policy"}};

class Bounds : public twql::test::PolicyServerTest {
protected:
    // A second daemon on the same database with its own options.
    int startWith(twql::policy::DaemonOptions options) {
        other_ = std::make_unique<twql::policy::Daemon>(twql::policy::Store(poolRef_), options);
        return twql::test::startDaemon(*other_);
    }
    void TearDown() override {
        other_.reset();
        PolicyServerTest::TearDown();
    }
    std::unique_ptr<twql::policy::Daemon> other_;
};

TEST_F(Bounds, FullConnectionTableDropsTheLongestIdleConnectionForANewOne) {
    twql::policy::DaemonOptions options;
    options.maxConnections = 4;
    int port = startWith(options);
    std::vector<std::unique_ptr<PolicyClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<PolicyClient>(port));
        EXPECT_EQ(clients.back()->ask(kUnauthenticated), "DUNNO");
    }
    // Client 0 is used again: client 1 is now the longest idle.
    EXPECT_EQ(clients[0]->ask(kUnauthenticated), "DUNNO");

    PolicyClient newcomer(port);
    EXPECT_EQ(newcomer.ask(kUnauthenticated), "DUNNO");
    EXPECT_TRUE(clients[1]->closedByServer());
    for (int i : {0, 2, 3}) EXPECT_EQ(clients[i]->ask(kUnauthenticated), "DUNNO") << "client " << i;
    EXPECT_EQ(other_->connectionCount(), 4u);
}

TEST_F(Bounds, IdleConnectionIsClosedAfterTheIdleTimeout) {
    twql::policy::DaemonOptions options;
    options.idleTimeout = 300ms;
    int port = startWith(options);
    PolicyClient idle(port);
    EXPECT_EQ(idle.ask(kUnauthenticated), "DUNNO");
    PolicyClient busy(port);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(busy.ask(kUnauthenticated), "DUNNO");
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_EQ(busy.ask(kUnauthenticated), "DUNNO");
}

// A peer that sends requests without end and never reads its answers: the server stops
// reading it once a little of its output waits, so what the peer can push is bounded by
// the sockets' buffers; once the peer reads, every request it sent is answered.
TEST_F(Bounds, UnreadAnswersStopTheReadingOfAConnection) {
    int port = startWith({});
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int small = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const std::string request = "request=x\n\n";
    std::string block;
    for (int i = 0; i < 4096; ++i) block += request;
    constexpr std::size_t kEnough = 24u << 20;  // far beyond every buffer on the way
    std::size_t sent = 0;
    auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (sent < kEnough && std::chrono::steady_clock::now() < giveUp) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 1000) == 0) break;  // nothing taken for a second: the server stopped reading
        std::size_t at = sent % block.size();
        ssize_t n = ::send(fd, block.data() + at, block.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<std::size_t>(n);
    }
    EXPECT_LT(sent, kEnough) << "the server read on while its answers piled up";

    // Reading now: the paused connection resumes and answers everything that came in.
    const std::string answer = "action=DUNNO\n\n";
    std::size_t wanted = sent / request.size() * answer.size();
    std::size_t got = 0;
    bool wellFormed = true;
    std::string buf(1 << 16, '\0');
    giveUp = std::chrono::steady_clock::now() + 30s;
    while (got < wanted && std::chrono::steady_clock::now() < giveUp) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) wellFormed = wellFormed && buf[i] == answer[(got + i) % answer.size()];
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    EXPECT_EQ(got, wanted);
    EXPECT_TRUE(wellFormed);
}

// Lowers the process's soft descriptor limit for a scope.
class DescriptorLimitFor {
public:
    explicit DescriptorLimitFor(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low{soft, saved_.rlim_max};
        ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~DescriptorLimitFor() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n - 1;  // the directory being read
}

TEST_F(Bounds, OutOfDescriptorsTheLongestIdleConnectionMakesRoomForANewOne) {
    int port = startWith({});
    // Three clients with their server sides fit, and one descriptor more: the fourth
    // client's own socket takes it, so the server's accept runs out.
    DescriptorLimitFor limit(openDescriptors() + 2 * 3 + 1);
    ASSERT_TRUE(limit.ok());
    std::vector<std::unique_ptr<PolicyClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<PolicyClient>(port));
        EXPECT_EQ(clients.back()->ask(kUnauthenticated), "DUNNO");
    }
    PolicyClient newcomer(port);
    EXPECT_EQ(newcomer.ask(kUnauthenticated), "DUNNO");
    EXPECT_TRUE(clients[0]->closedByServer());
    EXPECT_EQ(clients[2]->ask(kUnauthenticated), "DUNNO");
}

TEST(DescriptorLimit, SoftLimitIsRaisedToWhatIsAllowed) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to test";
    rlimit low{256, before.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    rlim_t raised = twql::policy::raiseDescriptorLimit(4096);
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, raised);
    // Up to what was asked; without the right to raise the hard limit, up to that.
    rlim_t allowed = before.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(4096, before.rlim_max);
    EXPECT_GE(raised, allowed);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST(SeenInstanceTable, LongInstancesCostAFixedSizeKey) {
    SeenInstances seen(nullptr);
    std::string instance(64 * 1024, 'i');
    struct mallinfo2 start = ::mallinfo2();
    for (int i = 0; i < 600; ++i) {
        instance.replace(0, 8, fmt::format("{:08}", i));
        EXPECT_TRUE(seen.markInstance(instance));
    }
    struct mallinfo2 end = ::mallinfo2();
    // 600 values of 64 KiB would be 38 MiB; their keys are a few dozen KiB.
    EXPECT_LT(end.uordblks - std::min(end.uordblks, start.uordblks), 1u << 20);
    instance.replace(0, 8, fmt::format("{:08}", 599));
    EXPECT_FALSE(seen.markInstance(instance)) << "the whole value is the identity";
    instance.back() = 'j';
    EXPECT_TRUE(seen.markInstance(instance)) << "values differing only in their last byte are distinct";
}

TEST(SeenInstanceTable, FullTableForgetsTheOldestFirst) {
    SeenInstances seen(nullptr, 3);
    for (const char* i : {"a", "b", "c", "d"}) EXPECT_TRUE(seen.markInstance(i)) << i;
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen.markInstance("d"));
    EXPECT_FALSE(seen.markInstance("b"));
    EXPECT_TRUE(seen.markInstance("a")) << "the oldest was forgotten";
}

TEST(SeenInstanceTable, DefaultTableKeepsTheLast100000Instances) {
    SeenInstances seen(nullptr);
    for (int i = 0; i <= 100'000; ++i) ASSERT_TRUE(seen.markInstance(fmt::format("instance-{}", i)));
    EXPECT_EQ(seen.size(), 100'000u);
    EXPECT_FALSE(seen.markInstance("instance-1"));
    EXPECT_FALSE(seen.markInstance("instance-100000"));
    EXPECT_TRUE(seen.markInstance("instance-0"));
}

TEST_F(Bounds, AdminPoolHeldInFullDoesNotStarveThePolicyServer) {
    addMailbox("dave", "example.com", "active = false");
    auto pool = twql::db::Pool::create(dbUrl() + "?pool_max_conns=1");
    ASSERT_TRUE(pool) << pool.error().message;
    auto ref = std::make_shared<twql::db::PoolRef>(dbUrl() + "?pool_max_conns=1", *pool);
    twql::policy::Daemon daemon{twql::policy::Store(ref)};
    int port = twql::test::startDaemon(daemon);
    {
        auto held = (*pool)->acquire(twql::Deadline::after(10s));  // an admin request's
        ASSERT_TRUE(held) << held.error().message;
        PolicyClient client(port);
        EXPECT_EQ(client.ask(rcptRequest("dave@example.com", "m")), "REJECT Account suspended");
    }
    daemon.stop();
    (*pool)->close();
}

}  // namespace
