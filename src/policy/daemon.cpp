#include "policy/daemon.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/environment.h"
#include "db/pool_options.h"
#include "http/server.h"
#include "policy/line_reader.h"

namespace twql::policy {

namespace {

// Connection threads spend their life blocked in recv() or in libpq; a small stack keeps a
// hundred long-lived Postfix connections cheap.
constexpr std::size_t kConnectionStack = 256 * 1024;

std::string errnoText(int err) {
    std::string s = std::strerror(err);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

std::string socketAddress(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    char host[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (ss.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return fmt::format("{}:{}", host, port);
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return fmt::format("[{}]:{}", host, port);
}

Result<int> listenTcp(const std::string& address) {
    auto hostPort = http::splitHostPort(address);
    if (!hostPort) return failf("listen tcp {}: {}", address, hostPort.error().message);
    const auto& [host, port] = *hostPort;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) return failf("listen tcp {}: lookup {}: {}", address, host, ::gai_strerror(rc));
    int err = 0;
    const char* step = "socket";
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            err = errno;
            step = "socket";
            continue;
        }
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            step = "bind";
            ::close(fd);
            continue;
        }
        if (::listen(fd, SOMAXCONN) != 0) {
            err = errno;
            step = "listen";
            ::close(fd);
            continue;
        }
        ::freeaddrinfo(found);
        return fd;
    }
    ::freeaddrinfo(found);
    return failf("listen tcp {}: {}: {}", address, step, errnoText(err));
}

// The whole reply or nothing more: a peer that went away is Postfix's problem, not ours.
// MSG_NOSIGNAL: a closed peer must not raise SIGPIPE in a process that handles no signals.
void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

struct ConnectionStart {
    Daemon* daemon;
    int fd;
};

}  // namespace

std::string listenAddress() {
    std::string fromEnv = envGet("TWQL_POLICY_ADDR");
    return fromEnv.empty() ? std::string(kDefaultListenAddress) : fromEnv;
}

Daemon::Daemon(Store store, DaemonOptions options)
    : store_(std::move(store)),
      options_(std::move(options)),
      seen_(options_.clock),
      slots_(options_.databaseSlots > 0 ? options_.databaseSlots : db::defaultMaxConns()) {}

Daemon::~Daemon() { Stop(); }

Result<std::string> Daemon::Listen(const std::string& address) {
    auto fd = listenTcp(address);
    if (!fd) return failf("policyd listen {}: {}", address, fd.error().message);
    listenFd_ = *fd;
    return socketAddress(listenFd_);
}

void Daemon::Start() {
    acceptor_ = std::thread([this] { acceptLoop(); });
    cleaner_ = std::thread([this] { cleanSeen(); });
}

void Daemon::Stop() {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        stopping_ = true;
        for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (cleaner_.joinable()) cleaner_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return running_ == 0; });
}

void Daemon::acceptLoop() {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            {
                std::lock_guard lock(mu_);
                if (stopping_) return;
            }
            // Out of descriptors or buffers: retrying at once would spin a core while
            // nothing can be accepted anyway.
            if (err != EINTR && err != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        {
            std::lock_guard lock(mu_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            connections_.insert(fd);
            ++running_;
        }
        if (!spawnConnection(fd)) {
            std::lock_guard lock(mu_);
            connections_.erase(fd);
            ::close(fd);
            --running_;
            changed_.notify_all();
        }
    }
}

bool Daemon::spawnConnection(int fd) {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    ::pthread_attr_setstacksize(&attr, kConnectionStack);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* start = new ConnectionStart{this, fd};
    pthread_t thread;
    int rc = ::pthread_create(&thread, &attr, &Daemon::connectionMain, start);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return false;
    }
    return true;
}

void* Daemon::connectionMain(void* arg) {
    auto* start = static_cast<ConnectionStart*>(arg);
    Daemon* daemon = start->daemon;
    int fd = start->fd;
    delete start;
    daemon->handle(fd);
    return nullptr;
}

void Daemon::handle(int fd) {
    LineReader reader(fd);
    Request request;
    std::string reply;
    std::string_view line;
    while (reader.next(line) == LineReader::Status::Line) {
        if (!line.empty()) {
            request.applyLine(line);
            continue;
        }
        reply.assign("action=");
        reply.append(evaluate(request));
        reply.append("\n\n");
        sendAll(fd, reply);
        request.clear();
    }
    // Closed under the lock so that Stop() never shuts down a descriptor number that
    // has already been reused. Nothing of *this is touched after the unlock.
    std::lock_guard lock(mu_);
    connections_.erase(fd);
    ::close(fd);
    --running_;
    changed_.notify_all();
}

void Daemon::cleanSeen() {
    std::unique_lock lock(mu_);
    while (!changed_.wait_for(lock, options_.sweepInterval, [this] { return stopping_; })) {
        lock.unlock();
        sweepSeen();
        lock.lock();
    }
}

}  // namespace twql::policy
