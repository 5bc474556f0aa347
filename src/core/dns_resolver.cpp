#include "core/dns_resolver.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <resolv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstring>
#include <set>

#include "core/strings.h"

namespace twql::dns {

namespace {

// An answer beyond this is refused: a check reads a handful of small records, and the
// resolver falls back to TCP (up to 64 KiB) when a server truncates.
constexpr std::size_t kAnswerLimit = 8192;
// Records kept per lookup and bytes kept per value; the rest is dropped, never grown.
constexpr std::size_t kMaxValues = 32;
constexpr std::size_t kMaxValueBytes = 4096;
// CNAME links followed from the name asked to the records.
constexpr int kMaxCnameHops = 8;

int wireType(RecordType type) {
    switch (type) {
        case RecordType::A: return ns_t_a;
        case RecordType::AAAA: return ns_t_aaaa;
        case RecordType::MX: return ns_t_mx;
        case RecordType::TXT: return ns_t_txt;
        case RecordType::PTR: return ns_t_ptr;
    }
    return ns_t_a;
}

// Names reach the resolver from the database and the records built from them; refused
// here all the same when they could not be a host or service name, before any packet.
Result<void> checkQueryName(std::string_view name) {
    if (name.empty() || name.size() > 253) return fail("query name: empty or longer than 253 bytes", "name");
    std::size_t labelStart = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            const std::size_t length = i - labelStart;
            if (length == 0 || length > 63) return fail("query name: empty label or label over 63 bytes", "name");
            labelStart = i + 1;
            continue;
        }
        const unsigned char ch = static_cast<unsigned char>(name[i]);
        if (!(std::isalnum(ch) || ch == '-' || ch == '_'))
            return fail("query name: only letters, digits, '-', '_' and '.' are asked for", "name");
    }
    return {};
}

// One resolver state per query: res_ninit reads the system's configuration, and the
// state is closed again on every path.
class ResolverState {
public:
    ResolverState() { std::memset(&state_, 0, sizeof state_); }
    ~ResolverState() {
        if (ready_) res_nclose(&state_);
    }
    ResolverState(const ResolverState&) = delete;
    ResolverState& operator=(const ResolverState&) = delete;

    Result<void> init(const LookupOptions& options) {
        if (res_ninit(&state_) != 0) return fail("resolver: cannot initialise from /etc/resolv.conf", "server");
        ready_ = true;
        if (options.nameserver) {
            state_.nsaddr_list[0] = *options.nameserver;
            state_.nscount = 1;
        }
        if (state_.nscount <= 0) return fail("resolver: no name server configured", "server");
        // The resolver waits retrans seconds for the first server, then shares about as
        // much again between the others: the sum stays near retrans times their number.
        auto seconds = options.perQueryTimeout.count();
        if (auto left = options.deadline.when()) {
            auto remaining = std::chrono::duration_cast<std::chrono::seconds>(*left - Deadline::Clock::now()).count();
            if (remaining < 1) return fail(std::string(kDeadlineExceeded), "deadline");
            seconds = std::min<long long>(seconds, remaining);
        }
        state_.retrans = static_cast<int>(std::max<long long>(1, seconds / state_.nscount));
        state_.retry = 1;
        // The name asked is the whole name: no search list, no default domain.
        state_.options &= ~static_cast<unsigned long>(RES_DNSRCH | RES_DEFNAMES);
        return {};
    }

    res_state get() { return &state_; }

private:
    struct __res_state state_;
    bool ready_ = false;
};

struct RawAnswer {
    bool nameExists = true;
    std::vector<unsigned char> bytes;  // empty: the name exists with no record of the type
};

Result<RawAnswer> queryOnce(const std::string& name, RecordType type, const LookupOptions& options) {
    ResolverState state;
    if (auto ready = state.init(options); !ready) return std::unexpected(ready.error());

    RawAnswer raw;
    raw.bytes.resize(kAnswerLimit);
    errno = 0;
    const int length = res_nquery(state.get(), name.c_str(), ns_c_in, wireType(type), raw.bytes.data(),
                                  static_cast<int>(raw.bytes.size()));
    const int sendErrno = errno;
    if (length < 0) {
        switch (state.get()->res_h_errno) {
            case HOST_NOT_FOUND: raw.nameExists = false; raw.bytes.clear(); return raw;
            case NO_DATA: raw.bytes.clear(); return raw;
            case TRY_AGAIN:
                if (sendErrno == ETIMEDOUT) return fail(name + ": no answer in time", "timeout");
                if (sendErrno == ECONNREFUSED) return fail(name + ": no name server answered (connection refused)", "server");
                return fail(name + ": the name server failed (SERVFAIL)", "server");
            default: return fail(name + ": the name server refused the query or answered malformed", "server");
        }
    }
    if (static_cast<std::size_t>(length) > raw.bytes.size())
        return fail(fmt::format("{}: answer larger than {} bytes", name, kAnswerLimit), "too_large");
    raw.bytes.resize(static_cast<std::size_t>(length));
    return raw;
}

std::string expandName(const ns_msg& msg, const unsigned char* at) {
    std::array<char, NS_MAXDNAME> buffer{};
    if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), at, buffer.data(), static_cast<int>(buffer.size())) < 0) return {};
    return buffer.data();
}

// The text of one record's data, or nothing when it is malformed.
std::optional<std::string> recordText(const ns_msg& msg, const ns_rr& rr, RecordType type) {
    const unsigned char* data = ns_rr_rdata(rr);
    const std::size_t length = ns_rr_rdlen(rr);
    switch (type) {
        case RecordType::A:
        case RecordType::AAAA: {
            const int family = type == RecordType::A ? AF_INET : AF_INET6;
            if (length != (family == AF_INET ? 4u : 16u)) return std::nullopt;
            std::array<char, INET6_ADDRSTRLEN> text{};
            if (!inet_ntop(family, data, text.data(), text.size())) return std::nullopt;
            return std::string(text.data());
        }
        case RecordType::MX: {
            if (length < 3) return std::nullopt;
            std::string host = expandName(msg, data + 2);
            if (host.empty()) return std::nullopt;
            return fmt::format("{} {}.", ns_get16(data), canonicalName(host));
        }
        case RecordType::PTR: {
            std::string host = expandName(msg, data);
            if (host.empty()) return std::nullopt;
            return canonicalName(host) + ".";
        }
        case RecordType::TXT: {
            // Character-strings, each led by its length; one record's strings are one text.
            std::string joined;
            for (std::size_t at = 0; at < length;) {
                const std::size_t piece = data[at];
                if (at + 1 + piece > length) return std::nullopt;
                joined.append(reinterpret_cast<const char*>(data + at + 1), piece);
                at += 1 + piece;
            }
            if (joined.size() > kMaxValueBytes) joined.resize(kMaxValueBytes);
            return joined;
        }
    }
    return std::nullopt;
}

// Walks the answer section from `current`: its records of the type, or the CNAME target
// to ask next when the chain leaves the answer. `seen` holds every name of the chain.
struct Walk {
    std::vector<std::string> values;
    std::optional<std::string> askNext;
};

Result<Walk> walkAnswer(const std::vector<unsigned char>& bytes, std::string current, RecordType type,
                        std::set<std::string>& seen) {
    ns_msg msg;
    if (ns_initparse(bytes.data(), static_cast<int>(bytes.size()), &msg) < 0)
        return fail(current + ": malformed answer", "malformed");
    const int count = ns_msg_count(msg, ns_s_an);
    std::vector<ns_rr> records;
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) < 0) return fail(current + ": malformed answer", "malformed");
        records.push_back(rr);
    }

    Walk walk;
    for (;;) {
        std::optional<std::string> cnameTarget;
        for (const ns_rr& rr : records) {
            if (ns_rr_class(rr) != ns_c_in || canonicalName(ns_rr_name(rr)) != current) continue;
            if (ns_rr_type(rr) == wireType(type)) {
                auto text = recordText(msg, rr, type);
                if (!text) return fail(current + ": malformed record", "malformed");
                if (walk.values.size() < kMaxValues) walk.values.push_back(std::move(*text));
            } else if (ns_rr_type(rr) == ns_t_cname && !cnameTarget) {
                std::string target = expandName(msg, ns_rr_rdata(rr));
                if (target.empty()) return fail(current + ": malformed CNAME", "malformed");
                cnameTarget = canonicalName(target);
            }
        }
        if (!walk.values.empty() || !cnameTarget) return walk;
        if (!seen.insert(*cnameTarget).second) return fail(current + ": CNAME loop", "loop");
        if (static_cast<int>(seen.size()) > kMaxCnameHops + 1)
            return fail(fmt::format("{}: CNAME chain longer than {} links", current, kMaxCnameHops), "loop");
        current = *cnameTarget;
        // The next link, when this answer does not hold it, is asked for by name.
        const bool inAnswer = std::any_of(records.begin(), records.end(),
                                          [&](const ns_rr& rr) { return canonicalName(ns_rr_name(rr)) == current; });
        if (!inAnswer) {
            walk.askNext = current;
            return walk;
        }
    }
}

}  // namespace

std::string canonicalName(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return toLowerAscii(name);
}

Result<Answer> lookup(std::string_view name, RecordType type, const LookupOptions& options) {
    std::string current = canonicalName(name);
    if (auto checked = checkQueryName(current); !checked) return std::unexpected(checked.error());
    std::set<std::string> seen{current};

    for (;;) {
        if (options.deadline.expired()) return fail(std::string(kDeadlineExceeded), "deadline");
        auto raw = queryOnce(current, type, options);
        if (!raw) return std::unexpected(raw.error());
        Answer answer;
        answer.nameExists = raw->nameExists;
        if (raw->bytes.empty()) return answer;
        auto walk = walkAnswer(raw->bytes, current, type, seen);
        if (!walk) return std::unexpected(walk.error());
        if (!walk->askNext) {
            answer.values = std::move(walk->values);
            return answer;
        }
        current = *walk->askNext;
    }
}

Result<sockaddr_in> parseNameserver(std::string_view text) {
    std::string_view host = text;
    unsigned port = 53;
    if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        std::string_view digits = text.substr(colon + 1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (ec != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535)
            return fail("DNS_CHECK_NAMESERVER: the port must be a number from 1 to 65535");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, std::string(host).c_str(), &address.sin_addr) != 1)
        return fail("DNS_CHECK_NAMESERVER: expected an IPv4 address, optionally followed by ':' and a port");
    return address;
}

Result<std::string> reverseName(std::string_view address) {
    const std::string text(address);
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1)
        return fmt::format("{}.{}.{}.{}.in-addr.arpa", bytes[3], bytes[2], bytes[1], bytes[0]);
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
        std::string name;
        constexpr std::string_view kHex = "0123456789abcdef";
        for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
            name += kHex[*it & 0x0f];
            name += '.';
            name += kHex[*it >> 4];
            name += '.';
        }
        return name + "ip6.arpa";
    }
    return fail("not an IP address: " + text);
}

}  // namespace twql::dns
