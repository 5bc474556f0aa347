// IP address and CIDR network parsing with containment, for the administrator allowlist.
// An IPv4 address written in IPv4-mapped IPv6 form (::ffff:a.b.c.d) is folded to plain
// IPv4, so both forms compare equal wherever they appear.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace twql::security {

struct IpAddress {
    bool v4 = false;
    std::array<uint8_t, 16> bytes{};  // IPv4 in the first four

    size_t size() const { return v4 ? 4 : 16; }
    bool operator==(const IpAddress& other) const;
};

struct IpNetwork {
    IpAddress base;  // host bits cleared
    int prefix = 0;

    bool contains(const IpAddress& addr) const;
};

// A bare address (no brackets, port or zone), or nothing.
std::optional<IpAddress> parseIp(std::string_view text);

// "address/prefix" with host bits allowed (cleared), or nothing. A mapped IPv6 network of
// prefix 96 or longer becomes the matching IPv4 network.
std::optional<IpNetwork> parseCidr(std::string_view text);

// True when entry is a network containing addr, or an address equal to it. Entries that
// are neither never match.
bool entryMatches(std::string_view entry, const IpAddress& addr);

}  // namespace twql::security
