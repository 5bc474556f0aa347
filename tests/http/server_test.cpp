// The listener in process, on a loopback port, with a small router and short limits:
// bodies refused before they are read, slow clients, per-address limits, streams and
// the listening socket's options.
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/security_headers.h"

using namespace std::chrono_literals;
using twql::http::Context;
using twql::http::HttpServer;
using twql::http::Router;
using twql::http::ServerOptions;

namespace {

// A plain TCP client: raw bytes out, raw bytes in, each read bounded by `guard` so that a
// server that never answers fails the test instead of hanging it.
class Conn {
public:
    Conn(int port, const char* source = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &src.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Conn() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    bool send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    // Reads until the peer closes, `until` appears, or the guard runs out.
    std::string read(std::string_view until = {}, std::chrono::milliseconds guard = 10s) {
        auto deadline = std::chrono::steady_clock::now() + guard;
        for (;;) {
            if (!until.empty() && in_.find(until) != std::string::npos) break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timedOut_ = true;
                break;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            in_.append(buf, static_cast<size_t>(n));
        }
        return in_;
    }
    bool closedByPeer() const { return closed_; }
    bool timedOut() const { return timedOut_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    bool timedOut_ = false;
    std::string in_;
};

int statusOf(const std::string& response) {
    if (response.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::stoi(response.substr(9, 3));
}

std::string bodyOf(const std::string& response) {
    auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

std::string post(const std::string& path, size_t contentLength, const std::string& extra = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" + extra +
           "Content-Length: " + std::to_string(contentLength) + "\r\n\r\n";
}

// A latch a handler waits on until the test opens it.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    void wait() {
        std::unique_lock lock(mu);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
    bool waitForWaiting(int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, [&] { return waiting >= n; });
    }
};

class ServerTest : public ::testing::Test {
protected:
    ServerTest() {
        router.use(twql::http::securityHeaders);
        router.use([this](Context& c) {
            if (c.req.header("X-Deny") == "1") c.abortWithError(403, "access denied");
            ++middlewareRuns;
        });
        router.handle("POST", "/echo", [this](Context& c) {
            ++handlerRuns;
            c.res.text(200, "text/plain", std::to_string(c.req.body.size()));
        });
        router.handle("POST", "/big", [](Context& c) { c.res.text(200, "text/plain", std::to_string(c.req.body.size())); });
        router.setBodyLimit("POST", "/big", 3u << 20);
        router.handle("POST", "/form", [](Context& c) {
            std::string files;
            for (const auto& [k, f] : c.req.formFiles) files += k + "=" + f.filename + ":" + f.content + ";";
            c.res.text(200, "text/plain", c.req.formValue("hostname") + "|" + files);
        });
        // Raw bodies and form fields, not JSON: the listener's own rules are tested here.
        router.setBodyKind("POST", "/echo", twql::http::BodyKind::None);
        router.setBodyKind("POST", "/big", twql::http::BodyKind::None);
        router.setBodyKind("POST", "/form", twql::http::BodyKind::Form);
        router.handle("GET", "/fast", [](Context& c) { c.res.text(200, "text/plain", "fast"); });
        router.handle("GET", "/slow", [this](Context& c) {
            gate.wait();
            c.res.text(200, "text/plain", "slow");
        });
        router.handle("GET", "/peer", [](Context& c) { c.res.text(200, "text/plain", c.req.remoteAddr); });
        router.handle("GET", "/query", [](Context& c) { c.res.text(200, "text/plain", c.req.queryValue("d")); });
        router.handle("GET", "/events", [this](Context& c) {
            c.res.setHeader("Content-Type", "text/event-stream");
            c.res.stream = [this](twql::http::StreamSink& sink) {
                sink.write("data: one\n\n");
                gate.wait();
                sink.write("data: two\n\n");
            };
        });
    }
    ~ServerTest() override {
        gate.release();
        if (server) server->stop();
        if (serving.valid()) serving.wait();
    }

    void start(ServerOptions options = {}, const std::string& addr = "127.0.0.1:0") {
        options.accessLog = false;
        server = std::make_unique<HttpServer>(router, options);
        auto bound = server->bind(addr);
        ASSERT_TRUE(bound) << bound.error().message;
        port = *bound;
        serving = std::async(std::launch::async, [this] { return server->serve(); });
    }

    Router router;
    Gate gate;
    std::atomic<int> middlewareRuns{0};
    std::atomic<int> handlerRuns{0};
    std::unique_ptr<HttpServer> server;
    std::future<twql::Result<void>> serving;
    int port = 0;
};

TEST_F(ServerTest, BodyOverTheRouteLimitIsRefusedBeforeItIsRead) {
    start();
    // Only the head is sent: the answer must come without the 64 MB behind it.
    Conn c(port);
    ASSERT_TRUE(c.send(post("/echo", 64u << 20)));
    std::string r = c.read("}");
    EXPECT_EQ(statusOf(r), 413) << r;
    EXPECT_EQ(bodyOf(r), R"({"error":"request body too large"})");
    EXPECT_NE(r.find("X-Frame-Options: DENY"), std::string::npos);
    EXPECT_NE(r.find("Content-Type: application/json; charset=utf-8"), std::string::npos);
    EXPECT_EQ(handlerRuns, 0);

    // The same size on a route that allows more is read whole.
    std::string body(2u << 20, 'x');
    Conn big(port);
    ASSERT_TRUE(big.send(post("/big", body.size()) + body));
    r = big.read(std::to_string(body.size()));
    EXPECT_EQ(statusOf(r), 200) << r.substr(0, 200);
    EXPECT_EQ(bodyOf(r), std::to_string(body.size()));

    // Within the default limit: read and handed over.
    std::string small(1u << 20, 'y');
    Conn ok(port);
    ASSERT_TRUE(ok.send(post("/echo", small.size()) + small));
    r = ok.read(std::to_string(small.size()));
    EXPECT_EQ(statusOf(r), 200);
    EXPECT_EQ(bodyOf(r), std::to_string(small.size()));
}

TEST_F(ServerTest, MiddlewareAndRoutingAnswerBeforeAnyBodyIsRead) {
    start();
    struct Case {
        const char* name;
        std::string head;
        int status;
    } cases[] = {
        {"refused by middleware", post("/big", 64u << 20, "X-Deny: 1\r\n"), 403},
        {"no such route", post("/nothing", 64u << 20), 404},
        {"large route, too large", post("/big", 4u << 20), 413},
    };
    for (const auto& c : cases) {
        Conn conn(port);
        ASSERT_TRUE(conn.send(c.head)) << c.name;
        std::string r = conn.read("\r\n\r\n");
        EXPECT_EQ(statusOf(r), c.status) << c.name << ": " << r;
    }
}

TEST_F(ServerTest, UndeclaredBodyOverTheLimitNeverReachesTheHandler) {
    ServerOptions o;
    o.bodyTimeoutSeconds = 2;
    start(o);
    std::string chunk(256 * 1024, 'z');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    const std::string head = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";

    // A whole 2 MiB body against a 1 MiB limit: the client reads the refusal, then the
    // close, not a reset.
    Conn c(port);
    ASSERT_TRUE(c.send(head));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(c.send(size + chunk + "\r\n")) << "chunk " << i;
    ASSERT_TRUE(c.send("0\r\n\r\n"));
    std::string r = c.read();
    EXPECT_EQ(statusOf(r), 413) << r.substr(0, 200);
    EXPECT_EQ(bodyOf(r), R"({"error":"request body too large"})");
    EXPECT_NE(r.find("Connection: close"), std::string::npos) << r;
    EXPECT_TRUE(c.closedByPeer());

    // One that passes the limit and then trickles on without end is still closed: what
    // is past the limit is read only within the body's time.
    Conn endless(port);
    ASSERT_TRUE(endless.send(head));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(endless.send(size + chunk + "\r\n"));
    bool refused = false;
    for (int i = 0; i < 30 && !refused; ++i) {
        refused = !endless.send("1\r\nz\r\n");
        std::this_thread::sleep_for(300ms);
    }
    std::string e = endless.read({}, 1s);
    EXPECT_TRUE(refused || endless.closedByPeer()) << e.substr(0, 200);
    EXPECT_NE(statusOf(e), 200);
    EXPECT_EQ(handlerRuns, 0);
}

TEST_F(ServerTest, FormBodiesAreParsedWithinTheLimit) {
    start();
    std::string form = "hostname=mail.example.org&cert_pem=-----BEGIN%20X-----%0A";
    Conn c(port);
    ASSERT_TRUE(c.send("POST /form HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form));
    std::string r = c.read("example.org|");
    EXPECT_EQ(bodyOf(r), "mail.example.org|");

    std::string multipart =
        "--XyZ\r\nContent-Disposition: form-data; name=\"hostname\"\r\n\r\nmx.example.org\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"key_pem\"; filename=\"key.pem\"\r\n"
        "Content-Type: application/x-pem-file\r\n\r\nKEY\r\n--XyZ--\r\n";
    Conn m(port);
    ASSERT_TRUE(m.send("POST /form HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                       "Content-Length: " + std::to_string(multipart.size()) + "\r\n\r\n" + multipart));
    r = m.read("KEY;");
    EXPECT_EQ(bodyOf(r), "mx.example.org|key_pem=key.pem:KEY;");
}

TEST_F(ServerTest, SlowHeadsAndBodiesAreCutOff) {
    ServerOptions o;
    o.headerTimeoutSeconds = 1;
    o.bodyTimeoutSeconds = 1;
    start(o);
    // Half a head, then a header line now and then: never complete.
    Conn head(port);
    ASSERT_TRUE(head.send("GET /fast HTTP/1.1\r\nHost: t\r\n"));
    for (int i = 0; i < 6 && !head.closedByPeer(); ++i) {
        head.read({}, 500ms);
        head.send("X-Trickle: 1\r\n");
    }
    head.read({}, 5s);
    EXPECT_TRUE(head.closedByPeer());

    // A body that stops halfway: the handler never runs and the connection ends.
    Conn body(port);
    ASSERT_TRUE(body.send(post("/echo", 1000) + std::string(10, 'x')));
    std::string r = body.read({}, 10s);
    EXPECT_TRUE(body.closedByPeer());
    EXPECT_NE(statusOf(r), 200);
    EXPECT_EQ(handlerRuns, 0);
}

TEST_F(ServerTest, SlowClientsDoNotHoldWorkers) {
    ServerOptions o;
    o.workerThreads = 2;
    start(o);
    std::vector<std::unique_ptr<Conn>> slow;
    for (int i = 0; i < 20; ++i) {
        slow.push_back(std::make_unique<Conn>(port, "127.0.0.2"));
        slow.back()->send("GET /fast HTTP/1.1\r\nHost: t\r\n");
    }
    Conn c(port);
    ASSERT_TRUE(c.send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::string r = c.read("fast");
    EXPECT_EQ(statusOf(r), 200) << r;
}

TEST_F(ServerTest, OneAddressCannotTakeEveryConnectionOrWorker) {
    ServerOptions o;
    o.maxConnectionsPerAddress = 3;
    o.workerThreads = 3;
    o.workersKeptFree = 1;
    start(o);
    // Three connections from one address are the most it may open.
    std::vector<std::unique_ptr<Conn>> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Conn>(port, "127.0.0.3"));
    Conn fourth(port, "127.0.0.3");
    fourth.send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string refused = fourth.read({}, 5s);
    EXPECT_TRUE(fourth.closedByPeer()) << refused;
    // Told so, in the usual error form, rather than reset.
    EXPECT_EQ(statusOf(refused), 503) << refused;
    EXPECT_NE(refused.find("Retry-After: "), std::string::npos) << refused;
    EXPECT_NE(refused.find("Content-Type: application/json; charset=utf-8"), std::string::npos) << refused;
    EXPECT_NE(refused.find("X-Frame-Options: DENY"), std::string::npos) << refused;
    EXPECT_EQ(bodyOf(refused), R"({"error":"too many connections from your address"})");
    held.clear();

    // Its slow requests take at most workers - 1; another address is still served.
    std::vector<std::unique_ptr<Conn>> slow;
    for (int i = 0; i < 3; ++i) {
        slow.push_back(std::make_unique<Conn>(port, "127.0.0.4"));
        slow.back()->send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
    }
    ASSERT_TRUE(gate.waitForWaiting(2));
    Conn other(port, "127.0.0.5");
    other.send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string r = other.read("fast");
    EXPECT_EQ(statusOf(r), 200) << r;
    {
        std::lock_guard lock(gate.mu);
        EXPECT_EQ(gate.waiting, 2);  // the third slow request waits for a worker of its own address
    }
    gate.release();
    for (auto& s : slow) EXPECT_EQ(statusOf(s->read("slow")), 200);
}

TEST_F(ServerTest, SlowBodiesFromTwoAddressesLeaveWorkersForAThird) {
    // Defaults: 64 workers, 32 connections per address. Each slow client announces a body
    // and sends one byte of it: its request waits in the body read.
    start();
    std::vector<std::unique_ptr<Conn>> slow;
    for (const char* source : {"127.0.0.7", "127.0.0.8"})
        for (int i = 0; i < 32; ++i) {
            slow.push_back(std::make_unique<Conn>(port, source));
            slow.back()->send(post("/echo", 100) + "x");
        }
    std::this_thread::sleep_for(500ms);  // every slow request has reached its worker
    auto started = std::chrono::steady_clock::now();
    Conn third(port, "127.0.0.9");
    third.send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string r = third.read("fast", 5s);
    EXPECT_EQ(statusOf(r), 200) << r;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(ServerTest, NulBytesInTheRequestAreRefusedBeforeRouting) {
    start();
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"encoded in the path", "GET /fast%00.x HTTP/1.1\r\nHost: t\r\n\r\n"},
        {"encoded in a query value", "GET /query?d=mail%00.example.com HTTP/1.1\r\nHost: t\r\n\r\n"},
        {"encoded in a query name", "GET /query?d%00x=1&d=2 HTTP/1.1\r\nHost: t\r\n\r\n"},
    };
    for (const auto& c : cases) {
        Conn conn(port);
        ASSERT_TRUE(conn.send(c.request)) << c.name;
        std::string r = conn.read("}", 5s);
        EXPECT_EQ(statusOf(r), 400) << c.name << ": " << r;
        EXPECT_EQ(bodyOf(r), R"({"error":"request contains a NUL byte"})") << c.name;
    }
    EXPECT_EQ(middlewareRuns, 0);

    // A percent sign that is not a NUL is still decoded as before.
    Conn ok(port);
    ok.send("GET /query?d=a%2500b HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(bodyOf(ok.read("a%00b")), "a%00b");
}

TEST_F(ServerTest, StreamsAreFlushedAsWrittenAndCapped) {
    ServerOptions o;
    o.maxConcurrentStreams = 1;
    start(o);
    Conn first(port);
    first.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string r = first.read("data: one\n\n");
    EXPECT_EQ(statusOf(r), 200) << r;
    EXPECT_NE(r.find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(r.find("X-Frame-Options: DENY"), std::string::npos);
    EXPECT_EQ(r.find("data: two"), std::string::npos);

    Conn second(port);
    second.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string busy = second.read("}");
    EXPECT_EQ(statusOf(busy), 503);
    EXPECT_EQ(bodyOf(busy), R"({"error":"too many open streams"})");

    gate.release();
    r = first.read("0\r\n\r\n");
    EXPECT_NE(r.find("data: two\n\n"), std::string::npos);
}

TEST_F(ServerTest, MappedIPv4PeersAreReportedInPlainForm) {
    start({}, ":0");
    Conn c(port, "127.0.0.6");
    c.send("GET /peer HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(bodyOf(c.read("127.0.0.6")), "127.0.0.6");
}

TEST_F(ServerTest, StopIsNeverLostWhileServeIsStarting) {
    // An owner that gives up before serve() has started the listener (a test whose first
    // assertion fails, a start-up that is cut short) stops it and joins: serve() must end.
    ServerOptions quiet;
    quiet.accessLog = false;
    quiet.workerThreads = 2;
    quiet.workersKeptFree = 1;
    auto stopThenServe = [&](bool stopFirst) {
        HttpServer s(router, quiet);
        if (!s.bind("127.0.0.1:0")) return false;
        if (stopFirst) s.stop();
        auto served = std::async(std::launch::async, [&s] { return s.serve(); });
        s.stop();
        bool ended = served.wait_for(10s) == std::future_status::ready;
        if (!ended) s.stop();  // the listener started after the lost stop: end it to get out
        return ended && served.get().has_value();
    };
    EXPECT_TRUE(stopThenServe(true)) << "a stop before serve() was lost";
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(stopThenServe(false)) << "a stop while serve() started was lost, run " << i;
}

TEST_F(ServerTest, ListensWithTheSystemBacklogAndRebindsOverTimeWait) {
    start();
    // ss shows a listening socket's backlog in its Send-Q column.
    std::string somaxconn;
    std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
    std::string cmd = "ss -ltnH 'sport = :" + std::to_string(port) + "' 2>/dev/null";
    std::string listing;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) listing += buf;
        ::pclose(p);
    }
    if (!listing.empty()) {
        char state[32] = {};
        unsigned long recvQ = 0, sendQ = 0;
        ASSERT_EQ(std::sscanf(listing.c_str(), "%31s %lu %lu", state, &recvQ, &sendQ), 3) << listing;
        EXPECT_EQ(std::to_string(sendQ), somaxconn);
    }

    // Thirty connections that the server closes leave TIME-WAIT on its port.
    for (int i = 0; i < 30; ++i) {
        Conn c(port);
        c.send("GET /fast HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        c.read();
    }
    server->stop();
    serving.wait();
    server.reset();
    HttpServer again(router);
    auto bound = again.bind("127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(bound) << bound.error().message;

    // The port is not shared with a second listener.
    HttpServer third(router);
    auto refused = third.bind("127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

}  // namespace
