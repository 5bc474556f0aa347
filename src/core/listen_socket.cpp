/*
 * Parses listen addresses and opens TCP listening sockets, reporting failures in the server's
 * error wording. listenTcp splits the address with splitHostPort, resolves each candidate host
 * with getaddrinfo and tries every result in order until one socket binds and listens; the caller
 * owns the descriptor it returns. socketAddress and socketPort read the bound address back with
 * getsockname.
 */
#include "core/listen_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/errno_text.h"
#include "core/fd.h"

namespace twql {

Result<std::pair<std::string, int>> splitHostPort(const std::string& addr) {
    std::string host;
    std::string port;
    // Bracketed form: for "[::1]:8080" the ']' is at index 4, so host is "::1" and port "8080".
    if (!addr.empty() && addr.front() == '[') {
        auto close = addr.find(']');
        if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
            return failf("address {}: missing port in address", addr);
        host = addr.substr(1, close - 1);
        port = addr.substr(close + 2);
    } else {
        // The last colon separates the port, so "localhost:80" gives "localhost"; an unbracketed
        // IPv6 address such as "::1:80" leaves colons in the host and is refused.
        auto colon = addr.rfind(':');
        if (colon == std::string::npos) return failf("address {}: missing port in address", addr);
        host = addr.substr(0, colon);
        if (host.find(':') != std::string::npos) return failf("address {}: too many colons in address", addr);
        port = addr.substr(colon + 1);
    }
    // At most five digits keeps std::stoi in range, so it cannot throw; "99999" passes this test
    // and is caught by the 65535 check. Port "0" is accepted.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return failf("address {}: invalid port", addr);
    int p = std::stoi(port);
    if (p > 65535) return failf("address {}: invalid port", addr);
    return std::pair{host, p};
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

int socketPort(int fd) {
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return 0;
    return static_cast<int>(ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port));
}

Result<int> listenTcp(const std::string& address, ListenOptions options) {
    auto hostPort = splitHostPort(address);
    if (!hostPort) return failf("listen tcp {}: {}", address, hostPort.error().message);
    const auto& [host, port] = *hostPort;
    // Only an address with an empty host, such as ":8080", can go dual-stack.
    bool dualStack = host.empty() && options.dualStackWithoutHost;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_PASSIVE with a null host yields wildcard addresses; AI_NUMERICSERV skips any service-name
    // lookup because the service is always digits.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    std::string service = std::to_string(port);
    std::vector<std::string> hosts = dualStack ? std::vector<std::string>{"::", "0.0.0.0"} : std::vector{host};
    int err = 0;
    // err and step keep the last failure across every host and every resolver result; that one is
    // reported at the end.
    const char* step = "socket";
    for (const std::string& h : hosts) {
        addrinfo* found = nullptr;
        int rc = ::getaddrinfo(h.empty() ? nullptr : h.c_str(), service.c_str(), &hints, &found);
        if (rc != 0) {
            if (dualStack) continue;  // no IPv6 here: the v4 address alone
            return failf("listen tcp {}: lookup {}: {}", address, host, ::gai_strerror(rc));
        }
        for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
            Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
            if (!fd) {
                err = errno;
                step = "socket";
                continue;
            }
            int yes = 1;
            int no = 0;
            ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            // Clearing IPV6_V6ONLY lets the "::" socket also accept IPv4 connections; the option
            // has to be set before bind to take effect.
            if (dualStack && ai->ai_family == AF_INET6)
                ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
            if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
                err = errno;
                step = "bind";
                continue;
            }
            if (::listen(fd.get(), SOMAXCONN) != 0) {
                err = errno;
                step = "listen";
                continue;
            }
            ::freeaddrinfo(found);
            return fd.release();
        }
        ::freeaddrinfo(found);
        if (err == EADDRINUSE) break;  // the port is taken; another family would not help
    }
    // Only the last failure is reported: if one result fails at socket and the next at bind, the
    // text names bind.
    return failf("listen tcp {}: {}: {}", address, step, errnoText(err));
}

}  // namespace twql
