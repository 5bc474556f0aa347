// The server's own IPv4 addresses, from the host's network interfaces: the candidates for
// a domain created with outgoing address "auto", and the server-address endpoint.
#pragma once

#include <string>
#include <vector>

struct ifaddrs;

namespace twql::ops {

// Dotted-decimal IPv4 addresses of the interfaces that are up and not loopback, interface
// by interface in the system's order. Loopback addresses and IPv6 addresses are left out
// (an IPv4-mapped IPv6 address counts as IPv4); duplicates stay. Empty when the interfaces
// cannot be listed.
std::vector<std::string> GetServerIPs();

// The same selection over a getifaddrs list (the seam for tests).
std::vector<std::string> serverIPsFrom(const ifaddrs* list);

}  // namespace twql::ops
