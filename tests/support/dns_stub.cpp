/*
 * Answers DNS queries over UDP on a loopback port chosen at construction, from a record list that
 * replaceRecords can swap while it runs. The constructor binds the socket and starts a thread
 * running serve, which polls, reads each datagram and sends back what answer builds. The
 * destructor sets stop_ and joins that thread. answer parses the question with the resolver
 * library's ns_ functions, matches names canonically under the mutex, can follow CNAMEs, and
 * writes the response bytes by hand.
 */
#include "support/dns_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

#include "core/dns_resolver.h"

namespace twql::test {

namespace {

// Writes a 16-bit value high byte first, since DNS fields are in network order.
void put16(std::vector<unsigned char>& out, unsigned value) {
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value & 0xff));
}

// Encodes a dotted name as length-prefixed labels ending in a zero byte: example.org becomes 7
// example 3 org 0. A trailing dot adds no empty label, because the loop ends once start passes the
// end.
void putName(std::vector<unsigned char>& out, const std::string& name) {
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        out.push_back(static_cast<unsigned char>(dot - start));
        out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
}

// A and AAAA records become 4 or 16 address bytes. MX becomes a preference followed by a name. TXT
// writes each piece with its length byte. Any other type writes its first data string as a name.
std::vector<unsigned char> rdata(const DnsStubRecord& record) {
    std::vector<unsigned char> out;
    switch (record.type) {
        case ns_t_a:
        case ns_t_aaaa: {
            std::array<unsigned char, 16> bytes{};
            const int family = record.type == ns_t_a ? AF_INET : AF_INET6;
            inet_pton(family, record.data.at(0).c_str(), bytes.data());
            out.assign(bytes.begin(), bytes.begin() + (family == AF_INET ? 4 : 16));
            break;
        }
        case ns_t_mx:
            put16(out, static_cast<unsigned>(std::stoi(record.data.at(0))));
            putName(out, record.data.at(1));
            break;
        case ns_t_txt:
            for (const auto& piece : record.data) {
                out.push_back(static_cast<unsigned char>(piece.size()));
                out.insert(out.end(), piece.begin(), piece.end());
            }
            break;
        default: putName(out, record.data.at(0)); break;
    }
    return out;
}

}  // namespace

DnsStub::DnsStub(std::vector<DnsStubRecord> records, std::set<std::string> dropped)
    : records_(std::move(records)), dropped_(std::move(dropped)) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The zeroed address has port 0, so bind takes a free port, and getsockname reads back which
    // one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("dns stub: cannot bind a loopback UDP port");
    port_ = ntohs(address.sin_port);
    // The thread starts only after the socket is bound.
    thread_ = std::thread([this] { serve(); });
}

DnsStub::~DnsStub() {
    // serve checks stop_ after each poll of at most 50 ms, so the join waits about that long at
    // most.
    stop_ = true;
    thread_.join();
    ::close(socket_);
}

void DnsStub::replaceRecords(std::vector<DnsStubRecord> records, std::set<std::string> dropped) {
    // answer reads under the same mutex, so a reply never mixes old and new records.
    std::lock_guard lock(mutex_);
    records_ = std::move(records);
    dropped_ = std::move(dropped);
}

void DnsStub::serve() {
    std::array<unsigned char, 1500> buffer{};
    while (!stop_) {
        pollfd p{socket_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in peer{};
        socklen_t peerSize = sizeof peer;
        const ssize_t n = ::recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peerSize);
        // Datagrams shorter than the 12-byte DNS header are ignored and not counted.
        if (n < 12) continue;
        ++queries_;
        auto reply = answer(buffer.data(), static_cast<int>(n));
        // An empty reply, from an unparsable query or a dropped name, sends nothing, so the client
        // sees a timeout.
        if (reply.empty()) continue;
        ::sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerSize);
    }
}

std::vector<unsigned char> DnsStub::answer(const unsigned char* query, int length) {
    ns_msg msg;
    ns_rr question;
    if (ns_initparse(query, length, &msg) < 0 || ns_parserr(&msg, ns_s_qd, 0, &question) < 0) return {};
    const std::string asked = dns::canonicalName(ns_rr_name(question));
    const auto type = static_cast<ns_type>(ns_rr_type(question));
    // Gives the length of the question name, which starts right after the 12-byte header; the
    // question is copied back using it.
    const int nameLength = dn_skipname(query + 12, query + length);
    if (nameLength < 0) return {};

    // The lock is held until return, so the record pointers collected below stay valid while the
    // reply is built.
    std::lock_guard lock(mutex_);
    if (dropped_.count(asked) || dropped_.count("*")) return {};
    std::vector<const DnsStubRecord*> answers;
    // Turns true when any name on the chain has any record. It decides between a success, possibly
    // with no answers, and NXDOMAIN.
    bool exists = false;
    std::string current = asked;
    // Follows at most 10 names. For each name, records of the asked type end the search. Otherwise
    // a CNAME is added to the answers, and when chase_ is set its target becomes the next name.
    for (int link = 0; link < 10; ++link) {
        const DnsStubRecord* cname = nullptr;
        bool found = false;
        for (const auto& record : records_) {
            if (dns::canonicalName(record.name) != current) continue;
            exists = true;
            if (record.type == type) {
                answers.push_back(&record);
                found = true;
            } else if (record.type == ns_t_cname) {
                cname = &record;
            }
        }
        if (found || !cname) break;
        answers.push_back(cname);
        if (!chase_) break;
        current = dns::canonicalName(cname->data.at(0));
    }

    std::vector<unsigned char> out(query, query + 2);  // the query's id
    out.push_back(static_cast<unsigned char>(0x84 | (query[2] & 0x01)));  // QR, AA, RD as asked
    out.push_back(static_cast<unsigned char>(exists ? 0 : static_cast<int>(ns_r_nxdomain)));
    // Sets one question, the answer count, and no authority or additional records.
    put16(out, 1);
    put16(out, static_cast<unsigned>(answers.size()));
    put16(out, 0);
    put16(out, 0);
    // The question is copied as sent: the name plus 2 bytes of type and 2 bytes of class.
    out.insert(out.end(), query + 12, query + 12 + nameLength + 4);
    for (const DnsStubRecord* record : answers) {
        putName(out, dns::canonicalName(record->name));
        put16(out, record->type);
        put16(out, ns_c_in);
        // The 32-bit TTL is written as two halves, 0 and 3600, giving 3600 seconds.
        put16(out, 0);
        put16(out, 3600);
        const auto data = rdata(*record);
        put16(out, static_cast<unsigned>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

}  // namespace twql::test
