// The HTTP listener: the protocol library behind our Router. Converts each request to
// our Request, runs the router, writes the access log line to standard output and
// sends our Response. The only place that includes the protocol library's header.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/error.h"
#include "http/router.h"

namespace twql::http {

struct ServerOptions {
    size_t bodyLimitBytes = 64u << 20;  // a restore of 100k mailboxes is tens of MB
    int readTimeoutSeconds = 60;
    int writeTimeoutSeconds = 60;
    int keepAliveTimeoutSeconds = 5;
    size_t keepAliveMaxRequests = 1000;
    size_t workerThreads = 64;
    size_t maxConcurrentStreams = 8;  // long server-sent-event streams must not starve requests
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

    // Binds without serving (tests use port 0); returns the port bound.
    Result<int> bind(const std::string& addr);
    Result<void> serve();

    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "host:port" split; host "" for ":port". Fails on a missing or invalid port.
Result<std::pair<std::string, int>> splitHostPort(const std::string& addr);

}  // namespace twql::http
