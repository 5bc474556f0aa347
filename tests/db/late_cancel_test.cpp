// A cancel request that is still on its way when its grace runs out must not reach the
// next user of the session: such a session is closed, never handed out again. The test
// puts a proxy between the pool and the server that holds cancel requests back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>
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

// Forwards loopback connections to `upstreamPort`; a connection that opens with a cancel
// request (16 bytes, code 80877102) is held for `hold` before anything is passed on.
class CancelDelayingProxy {
public:
    CancelDelayingProxy(int upstreamPort, std::chrono::milliseconds hold) : upstream_(upstreamPort), hold_(hold) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "proxy listen: " << std::strerror(errno);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~CancelDelayingProxy() {
        stop_ = true;
        acceptor_.join();
        std::lock_guard lock(mu_);
        for (auto& t : pumps_) t.join();
        ::close(listener_);
    }
    int port() const { return port_; }

private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            std::lock_guard lock(mu_);
            pumps_.emplace_back([this, client] { pump(client); });
        }
    }
    int connectUpstream() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(upstream_));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void pump(int client) {
        // The first packet: length and code, both big-endian.
        unsigned char head[8];
        size_t got = 0;
        while (got < sizeof head && !stop_) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::recv(client, head + got, sizeof head - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        auto be32 = [&](int at) {
            return (uint32_t(head[at]) << 24) | (uint32_t(head[at + 1]) << 16) | (uint32_t(head[at + 2]) << 8) |
                   head[at + 3];
        };
        if (got == sizeof head && be32(0) == 16 && be32(4) == 80877102) {
            for (auto until = std::chrono::steady_clock::now() + hold_;
                 !stop_ && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(10ms);
        }
        int server = connectUpstream();
        if (server >= 0 && ::send(server, head, got, MSG_NOSIGNAL) == static_cast<ssize_t>(got)) {
            char buf[16384];
            while (!stop_) {
                pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                if (::poll(p, 2, 50) <= 0) continue;
                bool closed = false;
                for (int i = 0; i < 2 && !closed; ++i) {
                    if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                    if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) closed = true;
                }
                if (closed) break;
            }
        }
        if (server >= 0) ::close(server);
        ::close(client);
    }

    int upstream_;
    std::chrono::milliseconds hold_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> pumps_;
};

class LateCancel : public twql::test::DatabaseTest {};

TEST_F(LateCancel, SessionWithACancelStillInFlightIsNotReused) {
    std::smatch m;
    std::string url = dbUrl();
    ASSERT_TRUE(std::regex_search(url, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) << url;
    CancelDelayingProxy proxy(std::stoi(m[1]), 1500ms);
    std::string viaProxy = m.prefix().str() + "127.0.0.1:" + std::to_string(proxy.port()) + m.suffix().str();
    auto pool = Pool::create(viaProxy + "?pool_max_conns=1");
    ASSERT_TRUE(pool) << pool.error().message;

    // Ends by itself soon after its deadline, well before the held-back cancel arrives.
    auto slow = (*pool)->exec("SELECT pg_sleep(0.3)", {}, Deadline::after(100ms));
    ASSERT_FALSE(slow);
    EXPECT_TRUE(isDeadline(slow.error())) << slow.error().message;

    // The pool's next user runs while the late cancel reaches the server.
    auto next = (*pool)->exec("SELECT pg_sleep(2)", {}, Deadline::after(10s));
    EXPECT_TRUE(next) << next.error().message;
    (*pool)->close();
}

}  // namespace
