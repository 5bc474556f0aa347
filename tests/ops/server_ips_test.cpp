// Server address discovery: which interface addresses count, in which order, over a
// hand-built interface list; and that the host's own list holds only such addresses.
#include "ops/server_ips.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace twql::ops {
namespace {

using List = std::vector<std::string>;

// Owns the entries and addresses of a fake getifaddrs list.
class InterfaceList {
public:
    InterfaceList& add(const char* name, unsigned flags, const char* address) {
        ifaddrs& e = entries_.emplace_back();
        e.ifa_name = const_cast<char*>(name);
        e.ifa_flags = flags;
        e.ifa_addr = address ? sockaddrOf(address) : nullptr;
        if (entries_.size() > 1) entries_[entries_.size() - 2].ifa_next = &e;
        return *this;
    }
    const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front(); }

private:
    sockaddr* sockaddrOf(const char* text) {
        sockaddr_storage& s = addresses_.emplace_back();
        if (std::string(text).find(':') == std::string::npos) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
            v4->sin_family = AF_INET;
            ::inet_pton(AF_INET, text, &v4->sin_addr);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
            v6->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, text, &v6->sin6_addr);
        }
        return reinterpret_cast<sockaddr*>(&s);
    }

    std::deque<ifaddrs> entries_;  // stable addresses for ifa_next
    std::deque<sockaddr_storage> addresses_;
};

constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

TEST(ServerIPs, KeepsNonLoopbackIPv4OfUpInterfaces) {
    InterfaceList list;
    list.add("lo", kUp | IFF_LOOPBACK, nullptr)
        .add("eth0", kUp, nullptr)
        .add("lo", kUp | IFF_LOOPBACK, "127.0.0.1")
        .add("eth0", kUp, "192.0.2.10")
        .add("lo", kUp | IFF_LOOPBACK, "::1")
        .add("eth0", kUp, "2001:db8::1");
    EXPECT_EQ(serverIPsFrom(list.head()), List{"192.0.2.10"});
}

TEST(ServerIPs, SelectionAndOrder) {
    InterfaceList list;
    // Links first, as getifaddrs lists them; addresses later, by family.
    list.add("eth0", kUp, nullptr)
        .add("down0", 0, nullptr)
        .add("eth1", kUp, nullptr)
        .add("eth1", kUp, "198.51.100.1")
        .add("down0", 0, "203.0.113.1")
        .add("eth0", kUp, "192.0.2.10")
        .add("eth0", kUp, "127.0.0.5")           // loopback address on a normal interface
        .add("eth0:1", kUp, "192.0.2.11")        // an address label belongs to eth0
        .add("eth1", kUp, "198.51.100.1")        // duplicates stay
        .add("eth0", kUp, "::ffff:192.0.2.12")   // IPv4-mapped counts as IPv4
        .add("eth0", kUp, "::ffff:127.0.0.1")    // ... and as loopback
        .add("eth1", kUp, "fe80::1");
    EXPECT_EQ(serverIPsFrom(list.head()), (List{"192.0.2.10", "192.0.2.11", "192.0.2.12", "198.51.100.1", "198.51.100.1"}));
}

TEST(ServerIPs, EmptyListGivesNothing) {
    EXPECT_EQ(serverIPsFrom(nullptr), List{});
    InterfaceList onlyLoopback;
    onlyLoopback.add("lo", kUp | IFF_LOOPBACK, "127.0.0.1");
    EXPECT_EQ(serverIPsFrom(onlyLoopback.head()), List{});
}

TEST(ServerIPs, HostListHoldsOnlyNonLoopbackIPv4) {
    for (const std::string& ip : GetServerIPs()) {
        in_addr a{};
        ASSERT_EQ(::inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
        EXPECT_NE(ntohl(a.s_addr) >> 24, 127u) << ip;
    }
}

}  // namespace
}  // namespace twql::ops
