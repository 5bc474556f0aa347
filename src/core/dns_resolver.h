// DNS lookups for the published-records check: one query type at a time through glibc's
// stub resolver (res_nquery with a state of its own per lookup, so lookups may run on
// several threads), answers parsed with libresolv's ns_parserr. CNAME chains are followed
// to a bounded depth; every answer is bounded in size; a lookup never outlives its deadline.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deadline.h"
#include "core/error.h"

namespace twql::dns {

enum class RecordType { A, AAAA, MX, TXT, PTR };

struct LookupOptions {
    // The one server asked; none: the servers of the system's /etc/resolv.conf.
    std::optional<sockaddr_in> nameserver;
    // The wait for one server's answer to one query (whole seconds: the resolver's unit).
    std::chrono::seconds perQueryTimeout{2};
    Deadline deadline = Deadline::none();
};

struct Answer {
    bool nameExists = true;  // false: the name (or the end of its CNAME chain) is NXDOMAIN
    // One text per record: an address; "PREF host." for MX; a TXT record's strings joined;
    // "host." for PTR (host names in lower case). Empty when the name has no record of the type.
    std::vector<std::string> values;
};

// Error codes: "timeout" (no answer in time), "deadline", "server" (the server failed or
// refused), "loop" (CNAME loop or chain too long), "malformed", "too_large", "name".
Result<Answer> lookup(std::string_view name, RecordType type, const LookupOptions& options);

// "IPv4" or "IPv4:port" (port 53 when left out), the form of DNS_CHECK_NAMESERVER.
Result<sockaddr_in> parseNameserver(std::string_view text);

// The in-addr.arpa or ip6.arpa name of an address; an error for a text that is not one.
Result<std::string> reverseName(std::string_view address);

// A name as DNS compares it: ASCII lower case, without its final dot.
std::string canonicalName(std::string_view name);

}  // namespace twql::dns
