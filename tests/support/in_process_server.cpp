#include "support/in_process_server.h"

#include <stdexcept>

#include "support/http_client_warmup.h"

namespace twql::test {

namespace {

http::ServerOptions quiet() {
    http::ServerOptions o;
    o.accessLog = false;
    return o;
}

}  // namespace

InProcessServer::InProcessServer(const http::Router& router) : server_(router, quiet()) {
    auto bound = server_.bind("127.0.0.1:0");
    if (!bound) throw std::runtime_error("bind: " + bound.error().message);
    port_ = *bound;
    serving_ = std::thread([this] { (void)server_.serve(); });
}

InProcessServer::~InProcessServer() {
    server_.stop();
    serving_.join();
}

httplib::Client InProcessServer::client() const {
    warmUpHttpClient();
    httplib::Client cl("127.0.0.1", port_);
    cl.set_read_timeout(30, 0);
    return cl;
}

}  // namespace twql::test
