/*
 * Opens and describes the policy listener. listenTcp resolves "host:port" and tries each resolved
 * address in turn, returning the first socket that binds and listens. Failures are reported as
 * "listen tcp ADDR: step: reason", naming the last step that failed. socketAddress formats a bound
 * socket's local address for logs.
 */
#include "policy/listen_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/errno_text.h"
#include "http/server.h"

namespace twql::policy {

std::string socketAddress(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // An empty string means the local address could not be read.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    char host[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (ss.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return fmt::format("{}:{}", host, port);
    }
    // Every non-IPv4 family is formatted as IPv6 with brackets, for example "[::1]:10040".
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
    // AI_PASSIVE with a null host yields wildcard addresses for binding. AI_NUMERICSERV skips the
    // service-name lookup, since the port is numeric.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    // An empty host means listening on every local address.
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) return failf("listen tcp {}: lookup {}: {}", address, host, ::gai_strerror(rc));
    // err and step keep only the most recent failure, so the returned error describes the last
    // address tried.
    int err = 0;
    const char* step = "socket";
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        // SOCK_CLOEXEC keeps the listener from leaking into executed child processes.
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

}  // namespace twql::policy
