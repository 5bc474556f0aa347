// Our HTTP server serving a router on a free loopback port from a thread of the test
// process, for handler tests that need recorders in place of collaborators.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "http/router.h"
#include "http/server.h"

namespace twql::test {

class InProcessServer {
public:
    explicit InProcessServer(const http::Router& router);  // bound and serving on return
    ~InProcessServer();                                     // stops and joins
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

    int port() const { return port_; }
    // A client with a 30 s read timeout.
    httplib::Client client() const;

private:
    http::HttpServer server_;
    int port_ = 0;
    std::thread serving_;
};

}  // namespace twql::test
