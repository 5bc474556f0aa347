/*
 * Builds the six records a domain must publish and the helpers that shape their values.
 * expectedDnsRecords fills the records from the domain, the address that dnsServerAddress picks
 * and the key that dkimPublicKeyValue extracts. recordTag reads single tags out of DKIM and DMARC
 * text. None of the functions keeps state.
 */
#include "ops/dns_records.h"

#include <cctype>

#include <fmt/format.h>

#include "core/dns_resolver.h"
#include "core/strings.h"

namespace twql::ops {

namespace {

// Trims the text, then turns each inner run of white space into one space, so "  a \t\n b  " gives
// "a b".
std::string collapseSpace(std::string_view text) {
    std::string out;
    bool space = false;
    for (char ch : trimSpace(text)) {
        if (std::isspace(static_cast<unsigned char>(ch))) {
            space = true;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        out += ch;
    }
    return out;
}

std::string withoutSpace(std::string_view text) {
    std::string out;
    for (char ch : text)
        if (!std::isspace(static_cast<unsigned char>(ch))) out += ch;
    return out;
}

}  // namespace

// Splits on ';' and compares each item's name (the part before its first '=') without regard to
// case; items without '=' are skipped. The loop runs while start <= size, so an item after the
// last ';' is still read: tag p in "v=DKIM1; k=rsa; p=ABC" gives "ABC".
std::optional<std::string> recordTag(std::string_view record, std::string_view tag) {
    std::size_t start = 0;
    while (start <= record.size()) {
        std::size_t end = record.find(';', start);
        if (end == std::string_view::npos) end = record.size();
        std::string_view item = trimSpace(record.substr(start, end - start));
        if (auto eq = item.find('='); eq != std::string_view::npos && equalFoldAscii(trimSpace(item.substr(0, eq)), tag))
            return std::string(trimSpace(item.substr(eq + 1)));
        start = end + 1;
    }
    return std::nullopt;
}

std::string dnsServerAddress(std::string_view outgoingIP, const std::vector<std::string>& serverIPs) {
    if (!outgoingIP.empty()) return std::string(outgoingIP);
    return serverIPs.empty() ? std::string() : serverIPs.front();
}

std::string dkimPublicKeyValue(std::string_view recordText) {
    std::string joined;
    bool quoted = false;
    // Each pass copies the contents of the next pair of quotes and resumes after the closing
    // quote; an unmatched quote ends the scan, so text after it is not joined.
    for (std::size_t at = 0; at < recordText.size(); ++at) {
        const std::size_t open = recordText.find('"', at);
        if (open == std::string_view::npos) break;
        const std::size_t close = recordText.find('"', open + 1);
        if (close == std::string_view::npos) break;
        joined.append(recordText.substr(open + 1, close - open - 1));
        quoted = true;
        at = close;
    }
    // With no quoted strings, the raw text is searched for p instead; when p is absent either way,
    // the whole original text comes back collapsed.
    if (auto key = recordTag(quoted ? std::string_view(joined) : recordText, "p")) return withoutSpace(*key);
    return collapseSpace(recordText);
}

std::vector<DnsRecord> expectedDnsRecords(std::string_view domain, std::string_view serverAddress,
                                          std::string_view dkimKey) {
    const std::string mailHost = fmt::format("mail.{}", domain);
    const std::string address = serverAddress.empty() ? std::string(kUnknownServerAddress) : std::string(serverAddress);
    // A colon marks IPv6 and chooses AAAA and ip6; the placeholder has none, so an unknown address
    // shows as A and ip4.
    const bool ipv6 = address.find(':') != std::string::npos;
    // An empty address yields an empty string, so the PTR gets no query name; a failed reverseName
    // also leaves it empty below.
    auto reverse = serverAddress.empty() ? Result<std::string>() : dns::reverseName(serverAddress);
    return {
        {DnsRecordKind::MX, "MX", "@", "MX", fmt::format("10 {}.", mailHost), std::string(domain)},
        {DnsRecordKind::MailHost, "Mail host", "mail", ipv6 ? "AAAA" : "A", address, mailHost},
        {DnsRecordKind::SPF, "SPF", "@", "TXT", fmt::format("v=spf1 {}:{} mx ~all", ipv6 ? "ip6" : "ip4", address),
         std::string(domain)},
        {DnsRecordKind::DKIM, "DKIM", fmt::format("{}._domainkey", kDnsCheckSelector), "TXT",
         fmt::format("v=DKIM1; k=rsa; p={}", dkimKey.empty() ? kUnknownDKIMKey : dkimKey),
         fmt::format("{}._domainkey.{}", kDnsCheckSelector, domain)},
        {DnsRecordKind::DMARC, "DMARC", "_dmarc", "TXT", fmt::format("v=DMARC1; p=none; rua=mailto:postmaster@{}", domain),
         fmt::format("_dmarc.{}", domain)},
        {DnsRecordKind::PTR, "PTR", address, "PTR", mailHost, reverse ? *reverse : std::string()},
    };
}

}  // namespace twql::ops
