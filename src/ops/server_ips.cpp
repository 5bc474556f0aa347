#include "ops/server_ips.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace twql::ops {

namespace {

// The IPv4 address of an entry, also when written as an IPv4-mapped IPv6 address.
std::optional<in_addr> ipv4Of(const sockaddr* addr) {
    if (addr == nullptr) return std::nullopt;
    if (addr->sa_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(addr)->sin_addr;
    if (addr->sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
        if (!IN6_IS_ADDR_V4MAPPED(&v6)) return std::nullopt;
        in_addr v4;
        std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
        return v4;
    }
    return std::nullopt;
}

bool isLoopback(in_addr v4) { return (ntohl(v4.s_addr) >> 24) == 127; }

// The interface an entry belongs to: an address label such as "eth0:1" is eth0's.
std::string_view interfaceOf(const ifaddrs* entry) {
    std::string_view name = entry->ifa_name ? entry->ifa_name : "";
    return name.substr(0, name.find(':'));
}

}  // namespace

std::vector<std::string> serverIPsFrom(const ifaddrs* list) {
    // Interfaces in the order they first appear (getifaddrs lists every link first, by
    // index), then each interface's addresses in list order.
    std::vector<std::string_view> interfaces;
    for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next)
        if (std::find(interfaces.begin(), interfaces.end(), interfaceOf(e)) == interfaces.end())
            interfaces.push_back(interfaceOf(e));

    std::vector<std::string> ips;
    for (std::string_view interface : interfaces) {
        for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
            if (interfaceOf(e) != interface) continue;
            if (!(e->ifa_flags & IFF_UP) || (e->ifa_flags & IFF_LOOPBACK)) continue;
            auto v4 = ipv4Of(e->ifa_addr);
            if (!v4 || isLoopback(*v4)) continue;
            char text[INET_ADDRSTRLEN];
            if (::inet_ntop(AF_INET, &*v4, text, sizeof text) != nullptr) ips.emplace_back(text);
        }
    }
    return ips;
}

std::vector<std::string> GetServerIPs() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::vector<std::string> ips = serverIPsFrom(list);
    ::freeifaddrs(list);
    return ips;
}

}  // namespace twql::ops
