// The resolver against a DNS stub on loopback: record types and their texts, TXT strings
// joined, NXDOMAIN and empty answers, CNAME chains inside one answer and across queries,
// CNAME loops, and a server that never answers, which must end by the deadline.
#include "core/dns_resolver.h"

#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/dns_stub.h"

namespace twql::dns {
namespace {

using test::DnsStub;
using test::DnsStubRecord;
using std::chrono::steady_clock;

// The stub's zone: an upper-case MX target and split TXT strings test normalising and joining, www
// to web to host is a two-step CNAME chain, and loop-a and loop-b point at each other.
const std::vector<DnsStubRecord> kZone = {
    {"example.test", ns_t_mx, {"10", "mail.example.test"}},
    {"example.test", ns_t_mx, {"20", "Backup.Example.TEST"}},
    {"mail.example.test", ns_t_a, {"192.0.2.10"}},
    {"mail.example.test", ns_t_aaaa, {"2001:db8::10"}},
    {"example.test", ns_t_txt, {"v=spf1 ip4:192.0.2.10 ", "mx ~all"}},
    {"sel._domainkey.example.test", ns_t_txt, {"v=DKIM1; k=rsa; ", "p=MIIB", "IjAN"}},
    {"10.2.0.192.in-addr.arpa", ns_t_ptr, {"mail.example.test"}},
    {"www.example.test", ns_t_cname, {"web.example.test"}},
    {"web.example.test", ns_t_cname, {"host.example.test"}},
    {"host.example.test", ns_t_a, {"192.0.2.20"}},
    {"loop-a.example.test", ns_t_cname, {"loop-b.example.test"}},
    {"loop-b.example.test", ns_t_cname, {"loop-a.example.test"}},
};

class DnsResolver : public ::testing::Test {
protected:
    // silent.example.test is passed apart from the zone, and the deadline test expects queries for
    // it to time out.
    DnsStub stub{kZone, {"silent.example.test"}};

    // Each call starts a fresh deadline of the given budget from now, with one second per query
    // against the stub's address.
    LookupOptions options(std::chrono::milliseconds budget = std::chrono::seconds(5)) {
        LookupOptions o;
        o.nameserver = *parseNameserver(stub.address());
        o.perQueryTimeout = std::chrono::seconds(1);
        o.deadline = Deadline::after(budget);
        return o;
    }
};

TEST_F(DnsResolver, AnswersEachTypeAsText) {
    struct Case {
        std::string name;
        RecordType type;
        std::vector<std::string> values;
    };
    // MX values are the priority plus the lower-cased target with a trailing dot. Query names
    // match in any case and with a final dot, and www reaches its A record through the chain.
    const std::vector<Case> cases = {
        {"example.test", RecordType::MX, {"10 mail.example.test.", "20 backup.example.test."}},
        {"MAIL.example.test.", RecordType::A, {"192.0.2.10"}},
        {"mail.example.test", RecordType::AAAA, {"2001:db8::10"}},
        // A record's strings are one text; no blank is added between them.
        {"example.test", RecordType::TXT, {"v=spf1 ip4:192.0.2.10 mx ~all"}},
        {"sel._domainkey.example.test", RecordType::TXT, {"v=DKIM1; k=rsa; p=MIIBIjAN"}},
        {"10.2.0.192.in-addr.arpa", RecordType::PTR, {"mail.example.test."}},
        // The name exists with other types only: no records, no error.
        {"mail.example.test", RecordType::TXT, {}},
        {"www.example.test", RecordType::A, {"192.0.2.20"}},
    };
    for (const auto& c : cases) {
        auto answer = lookup(c.name, c.type, options());
        ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
        // nameExists stays true for the empty TXT answer on mail.example.test, which tells that
        // case apart from NXDOMAIN.
        EXPECT_TRUE(answer->nameExists) << c.name;
        EXPECT_EQ(answer->values, c.values) << c.name;
    }
}

TEST_F(DnsResolver, NxdomainIsAnAnswer) {
    // NXDOMAIN comes back as a successful answer with nameExists false, not as an error.
    auto answer = lookup("nowhere.example.test", RecordType::TXT, options());
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_FALSE(answer->nameExists);
    EXPECT_TRUE(answer->values.empty());
}

TEST_F(DnsResolver, FollowsCnameChainsAcrossQueries) {
    // With the stub no longer adding CNAME targets to one answer, the resolver must ask for www,
    // web and host in turn: three queries.
    stub.chaseCnames(false);
    auto answer = lookup("www.example.test", RecordType::A, options());
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->values, std::vector<std::string>{"192.0.2.20"});
    EXPECT_EQ(stub.queriesSeen(), 3);
}

TEST_F(DnsResolver, RefusesCnameLoops) {
    // The loop is caught both when the stub chases it inside one answer and when the resolver
    // follows it across queries.
    for (bool chase : {true, false}) {
        stub.chaseCnames(chase);
        auto answer = lookup("loop-a.example.test", RecordType::TXT, options());
        ASSERT_FALSE(answer) << "chase " << chase;
        EXPECT_EQ(answer.error().code, "loop") << answer.error().message;
    }
}

TEST_F(DnsResolver, SilentServerEndsByTheDeadline) {
    const auto start = steady_clock::now();
    // With one second per query and three seconds in all, the lookup must report timeout before
    // the whole budget is spent.
    auto answer = lookup("silent.example.test", RecordType::TXT, options(std::chrono::seconds(3)));
    const auto took = steady_clock::now() - start;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "timeout") << answer.error().message;
    EXPECT_LT(took, std::chrono::seconds(3));

    // Less than the resolver's one-second unit left: refused before any packet is sent.
    const int before = stub.queriesSeen();
    auto late = lookup("example.test", RecordType::TXT, options(std::chrono::milliseconds(500)));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code, "deadline");
    // Comparing with the count taken before is how this checks that nothing was sent.
    EXPECT_EQ(stub.queriesSeen(), before);
}

TEST_F(DnsResolver, RefusesNamesThatCannotBeAsked) {
    // The names are an empty name, one with a blank, one with an empty label, one with a control
    // character, and one with a 64-character label, one over the 63 that DNS allows.
    const std::vector<std::string> names = {"", "bad name.test", "a..test", "x\n.test", std::string(64, 'a') + ".test"};
    for (const auto& name : names) {
        auto answer = lookup(name, RecordType::A, options());
        ASSERT_FALSE(answer) << name;
        EXPECT_EQ(answer.error().code, "name") << name;
    }
    // No query reached the stub, so names are checked before sending.
    EXPECT_EQ(stub.queriesSeen(), 0);
}

TEST(DnsNames, NameserverSettingAndReverseNames) {
    // A bare IPv4 address gets port 53. A missing, zero or too large port, a host name and IPv6
    // text are all refused.
    auto server = parseNameserver("127.0.0.1:5353");
    ASSERT_TRUE(server);
    EXPECT_EQ(ntohs(server->sin_port), 5353);
    EXPECT_EQ(ntohs(parseNameserver("192.0.2.1")->sin_port), 53);
    for (const char* bad : {"", "localhost", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "::1"})
        EXPECT_FALSE(parseNameserver(bad)) << bad;

    EXPECT_EQ(*reverseName("192.0.2.10"), "10.2.0.192.in-addr.arpa");
    EXPECT_EQ(*reverseName("2001:db8::1"),
              "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
    EXPECT_FALSE(reverseName("YOUR_SERVER_IP"));
    // The name is lower-cased and its trailing dot dropped.
    EXPECT_EQ(canonicalName("Mail.Example.TEST."), "mail.example.test");
}

}  // namespace
}  // namespace twql::dns
