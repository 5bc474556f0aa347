// TCP listeners of the HTTP and policy servers: "host:port" parsed and bound with the
// error texts of the rest of the server ("listen tcp ADDR: bind: address already in use"),
// and the address a socket is bound to, in "host:port" / "[host]:port" form.
#pragma once

#include <string>
#include <utility>

#include "core/error.h"

namespace twql {

// "host:port", ":port" or "[v6]:port" split; host "" for ":port". Fails on a missing or
// invalid port ("address ADDR: missing port in address", "address ADDR: invalid port").
Result<std::pair<std::string, int>> splitHostPort(const std::string& addr);

struct ListenOptions {
    // An address without a host listens on every address, v4 and v6, through one
    // dual-stack socket (v4 alone where the host has no IPv6), instead of on the first
    // address the resolver gives.
    bool dualStackWithoutHost = false;
};

// A listening socket (backlog SOMAXCONN, close-on-exec) with SO_REUSEADDR, so a restart
// binds at once while connections of the previous process sit in TIME-WAIT; no
// SO_REUSEPORT, so no other process can share the port.
Result<int> listenTcp(const std::string& address, ListenOptions options = {});

std::string socketAddress(int fd);
// The port a socket is bound to (0 when it cannot be read).
int socketPort(int fd);

}  // namespace twql
