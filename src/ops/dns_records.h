// The DNS records a domain needs published for its mail, as the domain page lists them and
// the published-records check compares them: the one place their values are made.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace twql::ops {

enum class DnsRecordKind { MX, MailHost, SPF, DKIM, DMARC, PTR };

inline constexpr std::string_view kDnsCheckSelector = "default";
inline constexpr std::string_view kUnknownServerAddress = "YOUR_SERVER_IP";
inline constexpr std::string_view kUnknownDKIMKey = "YOUR_DKIM_PUBLIC_KEY";

struct DnsRecord {
    DnsRecordKind Kind;
    std::string Record;  // "MX", "Mail host", "SPF", "DKIM", "DMARC", "PTR"
    std::string Host;    // as a DNS provider's form asks it: "@", "mail", "_dmarc", ...
    std::string Type;    // "MX", "A", "AAAA", "TXT", "PTR"
    std::string Value;
    std::string QueryName;  // the full name the record lives at (empty: not known yet)
};

// The address the records announce: the domain's outgoing address, else the server's first
// address; empty when there is neither.
std::string dnsServerAddress(std::string_view outgoingIP, const std::vector<std::string>& serverIPs);

// The bare public key of a DKIM record file as opendkim-genkey writes it (a zone line whose
// value is split into quoted strings): the strings joined, then the "p" tag's value
// without white space. A text without a "p" tag comes back whole, white space collapsed.
std::string dkimPublicKeyValue(std::string_view recordText);

// The value of the first "tag=value" item named `tag` (any case) of a DKIM or DMARC
// record, trimmed; none when no item has that name.
std::optional<std::string> recordTag(std::string_view record, std::string_view tag);

// The six records, in the page's order. serverAddress and dkimKey may be empty (not known
// yet): their place holds a placeholder and, for the PTR, no query name.
std::vector<DnsRecord> expectedDnsRecords(std::string_view domain, std::string_view serverAddress,
                                          std::string_view dkimKey);

}  // namespace twql::ops
