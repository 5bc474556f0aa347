// The HTTP listener: libmicrohttpd behind our Router. The library's event thread reads
// request heads and bodies and writes answers; our handlers run on a pool of worker
// threads. A request costs a worker only once its head is complete, and its body is read
// only when the router asks for it (after allowlist and authentication), within the
// route's limit. Requests the event thread answers itself, without a worker: a NUL byte in
// the path, query or a header (400), a connection past its address's cap (503). The only
// place that includes the protocol library's header.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/metrics.h"
#include "http/router.h"

namespace twql::http {

inline constexpr std::size_t kDefaultConnectionsPerAddress = 32;

// The HTTP_MAX_CONNECTIONS_PER_ADDRESS setting: a whole number from 1 to 10000; empty means
// the default. Fails with "HTTP_MAX_CONNECTIONS_PER_ADDRESS must be a number from 1 to 10000".
Result<std::size_t> connectionsPerAddressSetting(std::string_view value);

// Connections open right now, over every HTTP server of the process.
metrics::Gauge& openHttpConnections();

struct ServerOptions {
    int headerTimeoutSeconds = 5;   // a whole request head, from connect or the previous answer
    int bodyTimeoutSeconds = 10;    // a whole body within the default limit
    int largeBodyTimeoutSeconds = 120;  // a body of a route with a larger limit
    int idleTimeoutSeconds = 5;     // keep-alive idle time, and a client that stops reading
    std::size_t workerThreads = 64;
    std::size_t workersKeptFree = 8;  // never taken by one client address
    // At most this many workers serve one client address at once: two or three addresses
    // whose requests stall (a body sent a byte at a time) still leave workers to the rest.
    std::size_t maxWorkersPerAddress = 16;
    std::size_t maxConnections = 1000;
    // Connections of one client address past this are answered 503 with Retry-After, on
    // the event thread; past twice this the library drops them unanswered.
    std::size_t maxConnectionsPerAddress = kDefaultConnectionsPerAddress;
    std::size_t maxConcurrentStreams = 8;  // long server-sent-event streams must not starve requests
    bool accessLog = true;
};

class HttpServer {
public:
    HttpServer(const Router& router, ServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds addr ("host:port", ":port", "[v6]:port") and serves until stop() or a failure.
    // Failure texts read "listen tcp ADDR: bind: address already in use".
    Result<void> listenAndServe(const std::string& addr);

    // Binds without serving (tests use port 0); returns the port bound. The socket is
    // listening (backlog SOMAXCONN) with SO_REUSEADDR, so a restart binds at once while
    // connections of the previous process sit in TIME-WAIT; no SO_REUSEPORT, so no other
    // process can share the port.
    Result<int> bind(const std::string& addr);
    Result<void> serve();

    // Ends serve() from any thread and returns once it has let go of every connection and
    // worker. A stop that comes before serve() has begun makes serve() return at once.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace twql::http
