/*
 * Compares the DNS records a domain should publish with what a resolver returns. checkDomainDns
 * checks the domain name, caps the whole check at kCheckTimeout, takes an optional nameserver from
 * settings and builds the expected list. checkDnsRecords turns each expected row into one or two
 * queries, runs them a few at a time, and folds each row's answers into ok, missing, different or
 * error. Matching depends on the record kind: MX and PTR compare canonical names, the mail host
 * compares addresses, SPF and DMARC compare terms and tags, and DKIM compares the public key
 * value.
 */
#include "ops/dns_check.h"

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <cctype>
#include <functional>
#include <thread>

#include "core/name_checks.h"
#include "core/settings.h"
#include "core/strings.h"
#include "ops/dkim_keys.h"
#include "ops/server_ips.h"

namespace twql::ops {

namespace {

// Queries of one check in flight at once: enough to finish seven lookups in two rounds of
// the per-query wait, few enough that checks from several browser tabs stay cheap.
constexpr std::size_t kParallelQueries = 4;
// A whole check, whatever the request leaves it: two rounds of queries and CNAME links.
constexpr std::chrono::seconds kCheckTimeout{8};

// Reported in place of any lookup result when a row needs the server's address and the expected
// record holds the unknown-address marker.
constexpr std::string_view kNoAddress =
    "the server's address is not known: give the domain an outgoing address";

// One lookup: row ties it back to its expected record, and answer holds a placeholder failure
// until runBounded fills it.
struct Query {
    std::size_t row;
    std::string name;
    dns::RecordType type;
    Result<dns::Answer> answer;
};

void runBounded(std::vector<Query>& queries, const dns::LookupOptions& options) {
    // The workers share one atomic counter. Each fetch_add claims a distinct index, so every query
    // is asked exactly once without a lock, and each thread writes only the entries it claimed.
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < queries.size();)
            queries[i].answer = dns::lookup(queries[i].name, queries[i].type, options);
    };
    std::vector<std::jthread> helpers;
    // The calling thread counts as one of the kParallelQueries. e.g. 7 queries start 3 helpers
    // plus the caller, and 1 or 0 queries start none. The jthreads join when helpers is destroyed,
    // so every answer is written before the function returns.
    for (std::size_t k = 1; k < std::min(kParallelQueries, queries.size()); ++k) helpers.emplace_back(worker);
    worker();
}

// Splits on whitespace and lowercases ASCII, so SPF terms compare regardless of case and spacing;
// e.g. "v=SPF1  MX ~All" gives v=spf1, mx, ~all.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    for (char ch : text) {
        if (std::isspace(static_cast<unsigned char>(ch))) {
            if (!word.empty()) out.push_back(std::move(word));
            word.clear();
        } else {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

bool startsWithFold(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalFoldAscii(text.substr(0, prefix.size()), prefix);
}

// "v=spf1" or "v=DMARC1" as the record's first tag (any case), as receivers pick them out.
bool hasVersion(std::string_view text, std::string_view version) {
    if (!startsWithFold(text, version)) return false;
    if (text.size() == version.size()) return true;
    // The version must end there: "v=spf10" fails, while "v=spf1 mx" and "v=DMARC1;p=none" pass.
    const char after = text[version.size()];
    return std::isspace(static_cast<unsigned char>(after)) || after == ';';
}

bool sameAddress(std::string_view a, std::string_view b) {
    // Both texts must parse in the same family, so an IPv4 text never equals an IPv6 one. Unused
    // bytes stay zero, so 4-byte IPv4 values compare correctly in the 16-byte arrays; e.g. "::1"
    // and "0::1" are equal.
    std::array<unsigned char, 16> left{}, right{};
    for (int family : {AF_INET, AF_INET6}) {
        if (inet_pton(family, std::string(a).c_str(), left.data()) == 1 &&
            inet_pton(family, std::string(b).c_str(), right.data()) == 1)
            return left == right;
    }
    return false;
}

bool spfMatches(std::string_view found, std::string_view expected) {
    const auto have = words(found);
    auto present = [&](const std::string& term) {
        for (const auto& h : have) {
            if (h == term) return true;
            // A single address may be written as a /32 or /128 network.
            if (startsWith(term, "ip4:") && h == term + "/32") return true;
            if (startsWith(term, "ip6:") && startsWith(h, "ip6:") &&
                (h == term + "/128" || sameAddress(h.substr(4), term.substr(4))))
                return true;
        }
        return false;
    };
    for (const auto& term : words(expected)) {
        // The version tag and any all-mechanism (all, ~all, -all, ?all, +all) are not required
        // terms; the found record's closing qualifier is judged below. Extra terms in the found
        // record are allowed.
        if (term == "v=spf1" || (term.size() <= 4 && term.ends_with("all"))) continue;
        if (!present(term)) return false;
    }
    // A final "all" that passes everyone makes the record worthless.
    return !have.empty() && (have.back() == "~all" || have.back() == "-all" || have.back() == "?all");
}

bool dmarcMatches(std::string_view found, std::string_view expected) {
    auto policy = recordTag(found, "p");
    if (!policy) return false;
    const std::string p = toLowerAscii(*policy);
    // The policy must be one of the three DMARC values, in any case.
    if (p != "none" && p != "quarantine" && p != "reject") return false;
    auto wanted = recordTag(expected, "rua");
    auto reports = recordTag(found, "rua");
    // Without an rua tag on both sides there is nothing to compare, so the row does not match.
    if (!wanted || !reports) return false;
    for (const auto& uri : splitCommaList(*reports)) {
        // A report address may carry a size limit: "mailto:a@b!10m".
        std::string_view address = uri;
        if (auto bang = address.find('!'); bang != std::string_view::npos) address = address.substr(0, bang);
        // Compared case-insensitively once the size limit is cut off; e.g. "MAILTO:A@B!10m"
        // matches "mailto:a@b".
        if (equalFoldAscii(address, *wanted)) return true;
    }
    return false;
}

// Only SPF and DMARC rows are narrowed: other TXT records at the same name would otherwise count
// against the single-record rule in matches.
std::vector<std::string> relevantValues(DnsRecordKind kind, std::vector<std::string> values) {
    if (kind != DnsRecordKind::SPF && kind != DnsRecordKind::DMARC) return values;
    const std::string_view version = kind == DnsRecordKind::SPF ? "v=spf1" : "v=DMARC1";
    std::erase_if(values, [&](const std::string& v) { return !hasVersion(v, version); });
    return values;
}

bool matches(const DnsRecord& expected, const std::vector<std::string>& found) {
    auto any = [&](auto&& predicate) { return std::any_of(found.begin(), found.end(), predicate); };
    // MX answers are matched against mail.<QueryName> in canonical form, whatever the expected
    // value says.
    const std::string mailHost = dns::canonicalName(fmt::format("mail.{}", expected.QueryName));
    switch (expected.Kind) {
        case DnsRecordKind::MX:
            // Any preference: it only ranks the domain's own exchangers.
            return any([&](const std::string& v) {
                // The exchange name is the text after the first space of the answer.
                auto space = v.find(' ');
                return space != std::string::npos && dns::canonicalName(v.substr(space + 1)) == mailHost;
            });
        // A MailHost row holds both A and AAAA answers; any one equal to the expected address is
        // enough.
        case DnsRecordKind::MailHost: return any([&](const std::string& v) { return sameAddress(v, expected.Value); });
        case DnsRecordKind::SPF:
            // Two SPF records make receivers give up on both.
            return found.size() == 1 && spfMatches(found.front(), expected.Value);
        case DnsRecordKind::DKIM: {
            auto key = recordTag(expected.Value, "p");
            // A row whose expected key is the unknown-key marker never matches. Otherwise any TXT
            // answer with the same p= value does.
            return key && *key != kUnknownDKIMKey &&
                   any([&](const std::string& v) { return dkimPublicKeyValue(v) == *key; });
        }
        case DnsRecordKind::DMARC: return found.size() == 1 && dmarcMatches(found.front(), expected.Value);
        case DnsRecordKind::PTR:
            return any([&](const std::string& v) { return dns::canonicalName(v) == dns::canonicalName(expected.Value); });
    }
    return false;
}

// Rows whose expected value rests on the server's address; for these an unknown address is an
// error even if the lookup found records.
bool needsAddress(DnsRecordKind kind) {
    return kind == DnsRecordKind::MailHost || kind == DnsRecordKind::SPF || kind == DnsRecordKind::PTR;
}

}  // namespace

OrderedJson toJson(const DnsCheckRow& row) {
    OrderedJson out;
    out["record"] = row.Expected.Record;
    out["host"] = row.Expected.Host;
    out["type"] = row.Expected.Type;
    out["expected"] = row.Expected.Value;
    out["found"] = row.Found;
    out["status"] = row.Status;
    if (row.Status == "error") out["error"] = row.ErrorText;
    return out;
}

std::vector<DnsCheckRow> checkDnsRecords(const std::vector<DnsRecord>& expected, const dns::LookupOptions& options) {
    std::vector<Query> queries;
    auto ask = [&](std::size_t row, const std::string& name, dns::RecordType type) {
        // The placeholder answer is overwritten by runBounded.
        queries.push_back({row, name, type, fail("not asked")});
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const DnsRecord& record = expected[i];
        // A row with no query name is asked nothing. It then has no answers and ends as missing,
        // or as error when it needs an unknown address.
        if (record.QueryName.empty()) continue;
        switch (record.Kind) {
            case DnsRecordKind::MX: ask(i, record.QueryName, dns::RecordType::MX); break;
            case DnsRecordKind::MailHost:
                ask(i, record.QueryName, dns::RecordType::A);
                ask(i, record.QueryName, dns::RecordType::AAAA);
                break;
            case DnsRecordKind::PTR: ask(i, record.QueryName, dns::RecordType::PTR); break;
            // SPF, DKIM and DMARC rows all come from TXT lookups.
            default: ask(i, record.QueryName, dns::RecordType::TXT); break;
        }
    }
    runBounded(queries, options);

    std::vector<DnsCheckRow> rows;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        DnsCheckRow row{expected[i], {}, "", ""};
        std::optional<Error> failure;
        // A row's answers from several queries (A and AAAA) are merged, and the first failed
        // query's error is kept.
        for (auto& query : queries) {
            if (query.row != i) continue;
            if (!query.answer) {
                if (!failure) failure = query.answer.error();
                continue;
            }
            for (auto& value : query.answer->values) row.Found.push_back(std::move(value));
        }
        row.Found = relevantValues(row.Expected.Kind, std::move(row.Found));
        const bool ok = matches(row.Expected, row.Found);
        const bool addressUnknown = row.Expected.Value.find(kUnknownServerAddress) != std::string::npos ||
                                    row.Expected.Host == kUnknownServerAddress;
        // An unknown address outranks everything, and a match outranks a lookup error (e.g. A
        // failed but AAAA matched gives ok). A lookup error is reported only when nothing matched.
        // Otherwise no answers means missing, and any answers mean different.
        if (needsAddress(row.Expected.Kind) && addressUnknown) {
            row.Status = "error";
            row.ErrorText = std::string(kNoAddress);
        } else if (ok) {
            row.Status = "ok";
        } else if (failure) {
            row.Status = "error";
            row.ErrorText = failure->message;
        } else {
            row.Status = row.Found.empty() ? "missing" : "different";
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<std::vector<DnsCheckRow>> checkDomainDns(std::string_view domain, std::string_view outgoingIP,
                                                Deadline deadline) {
    if (auto checked = validate::Hostname(domain); !checked) return failWrapped("domain name", checked.error());
    dns::LookupOptions options;
    // The caller's deadline is kept when it comes sooner; otherwise the check ends kCheckTimeout
    // from now.
    options.deadline = deadline.min(Deadline::after(kCheckTimeout));
    if (const std::string server = settings::get("DNS_CHECK_NAMESERVER"); !server.empty()) {
        auto parsed = dns::parseNameserver(server);
        // A malformed DNS_CHECK_NAMESERVER setting fails the whole check instead of running
        // without a nameserver set.
        if (!parsed) return std::unexpected(parsed.error());
        options.nameserver = *parsed;
    }
    std::string key;
    // A missing or unreadable key for kDnsCheckSelector is not an error: key stays empty.
    if (auto record = GetPublicKey(domain, kDnsCheckSelector)) key = dkimPublicKeyValue(*record);
    // GetServerIPs runs only when no outgoing IP is given; otherwise an empty list is passed with
    // that IP.
    const std::string address =
        dnsServerAddress(outgoingIP, outgoingIP.empty() ? GetServerIPs() : std::vector<std::string>{});
    return checkDnsRecords(expectedDnsRecords(domain, address, key), options);
}

}  // namespace twql::ops
