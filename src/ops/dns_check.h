// The published-records check of a domain: asks DNS for each record the domain page lists
// (ops/dns_records) and says per record whether what is published matches. Read-only; the
// queries of one check run a few at a time and all end by the check's deadline.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deadline.h"
#include "core/dns_resolver.h"
#include "core/error.h"
#include "core/json_text.h"
#include "ops/dns_records.h"

namespace twql::ops {

struct DnsCheckRow {
    DnsRecord Expected;
    std::vector<std::string> Found;
    std::string Status;  // "ok", "missing", "different" or "error"
    std::string ErrorText;  // with "error" only
};

// {"record","host","type","expected","found","status"[,"error"]}
OrderedJson toJson(const DnsCheckRow& row);

// Asks for every record with the given resolver options (its deadline bounds the whole
// check) and compares. Names are compared as DNS does (any case, final dot or not); SPF
// passes when every expected term but "all" is there and "all" does not pass everyone;
// DKIM by the key ("p") alone; DMARC by a valid policy and the expected report address.
std::vector<DnsCheckRow> checkDnsRecords(const std::vector<DnsRecord>& expected, const dns::LookupOptions& options);

// A domain's check: its records built from its name, outgoing address (or the server's
// first) and its "default" DKIM key, asked of DNS_CHECK_NAMESERVER when it is set, else of
// the system's servers. Errors: a name failing the name checks, a bad DNS_CHECK_NAMESERVER.
Result<std::vector<DnsCheckRow>> checkDomainDns(std::string_view domain, std::string_view outgoingIP,
                                                Deadline deadline);

}  // namespace twql::ops
