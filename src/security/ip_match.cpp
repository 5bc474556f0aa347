/*
 * Parses IPv4 and IPv6 addresses and CIDR networks with inet_pton and tests whether an address
 * lies in a network. parseIp and parseCidr both try IPv4 first and then IPv6. Both fold an
 * IPv4-mapped IPv6 value into a four-byte IPv4 address. parseCidr stores its base already masked,
 * so contains only masks the candidate with the same prefix and compares. entryMatches tries the
 * network form before the bare address, so an entry may be written either way.
 */
#include "security/ip_match.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace twql::security {

namespace {

// Bytes 0 to 9 are zero and bytes 10 and 11 are 0xff; the last four bytes then hold the IPv4
// address.
bool isMapped(const std::array<uint8_t, 16>& b) {
    return std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xff &&
           b[11] == 0xff;
}

// Clears every bit after the first `prefix` of the address.
IpAddress masked(IpAddress addr, int prefix) {
    for (size_t i = 0; i < addr.size(); ++i) {
        // bitsHere is how many of byte i's bits lie inside the prefix. 0xff00 >> bitsHere leaves
        // that many high bits set in the low byte. Example: prefix 20 gives byte 2 a clamp of 4,
        // mask 0x0ff0, so the byte keeps 0xf0; byte 3 gets 0 and is cleared.
        int bitsHere = std::clamp(prefix - static_cast<int>(i) * 8, 0, 8);
        addr.bytes[i] &= static_cast<uint8_t>(0xff00 >> bitsHere);
    }
    return addr;
}

// Decimal digits only (leading zeros allowed); nothing on anything else or a huge value.
std::optional<int> parsePrefixLength(std::string_view text) {
    // Four digits cap n at 9999, so the sum cannot overflow; the limit of 32 or 128 is checked by
    // parseCidr.
    if (text.empty() || text.size() > 4) return std::nullopt;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

}  // namespace

bool IpAddress::operator==(const IpAddress& other) const {
    // Only size() bytes are compared, so an IPv4 address is judged on its first four bytes, and
    // the families must agree.
    return v4 == other.v4 && std::equal(bytes.begin(), bytes.begin() + size(), other.bytes.begin());
}

bool IpNetwork::contains(const IpAddress& addr) const {
    if (addr.v4 != base.v4) return false;
    // The base was masked when parsed, so masking the candidate alike makes equality mean
    // containment.
    return masked(addr, prefix) == base;
}

std::optional<IpAddress> parseIp(std::string_view text) {
    std::string s(text);
    IpAddress addr;
    if (::inet_pton(AF_INET, s.c_str(), addr.bytes.data()) == 1) {
        addr.v4 = true;
        return addr;
    }
    std::array<uint8_t, 16> v6{};
    if (::inet_pton(AF_INET6, s.c_str(), v6.data()) != 1) return std::nullopt;
    if (isMapped(v6)) {
        addr.v4 = true;
        std::copy(v6.begin() + 12, v6.end(), addr.bytes.begin());
        return addr;
    }
    addr.bytes = v6;
    return addr;
}

std::optional<IpNetwork> parseCidr(std::string_view text) {
    size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view addrText = text.substr(0, slash);
    auto prefix = parsePrefixLength(text.substr(slash + 1));
    if (!prefix) return std::nullopt;

    std::string s(addrText);
    IpAddress addr;
    if (::inet_pton(AF_INET, s.c_str(), addr.bytes.data()) == 1) {
        if (*prefix > 32) return std::nullopt;
        addr.v4 = true;
        return IpNetwork{masked(addr, *prefix), *prefix};
    }
    if (::inet_pton(AF_INET6, s.c_str(), addr.bytes.data()) != 1 || *prefix > 128) return std::nullopt;
    if (isMapped(addr.bytes) && *prefix >= 96) {
        IpAddress v4;
        v4.v4 = true;
        std::copy(addr.bytes.begin() + 12, addr.bytes.end(), v4.bytes.begin());
        return IpNetwork{masked(v4, *prefix - 96), *prefix - 96};
    }
    return IpNetwork{masked(addr, *prefix), *prefix};
}

bool entryMatches(std::string_view entry, const IpAddress& addr) {
    if (auto network = parseCidr(entry)) return network->contains(addr);
    if (auto single = parseIp(entry)) return *single == addr;
    return false;
}

}  // namespace twql::security
