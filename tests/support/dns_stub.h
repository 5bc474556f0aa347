// A small authoritative DNS server for tests: UDP on 127.0.0.1 at a free port, answering
// from a table. A CNAME is answered with as much of its chain as the table holds (at most
// ten links, so a loop ends); a name with no record of any type is NXDOMAIN; queries for a
// name in `dropped` ("*": any name) get no answer at all.
#pragma once

#include <arpa/nameser.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace twql::test {

struct DnsStubRecord {
    std::string name;
    ns_type type;
    // A/AAAA: the address; MX: preference and host; TXT: its strings; CNAME/PTR: the target.
    std::vector<std::string> data;
};

class DnsStub {
public:
    explicit DnsStub(std::vector<DnsStubRecord> records, std::set<std::string> dropped = {});
    ~DnsStub();
    DnsStub(const DnsStub&) = delete;
    DnsStub& operator=(const DnsStub&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:PORT", the form of DNS_CHECK_NAMESERVER.
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int queriesSeen() const { return queries_.load(); }
    void replaceRecords(std::vector<DnsStubRecord> records, std::set<std::string> dropped = {});
    // Off: a CNAME is answered alone, as by a server whose zone does not hold the target.
    void chaseCnames(bool on) { chase_ = on; }

private:
    void serve();
    std::vector<unsigned char> answer(const unsigned char* query, int length);

    std::mutex mutex_;
    std::vector<DnsStubRecord> records_;
    std::set<std::string> dropped_;
    int socket_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> chase_{true};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

}  // namespace twql::test
