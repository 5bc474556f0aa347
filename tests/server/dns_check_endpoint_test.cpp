// GET /api/v1/domains/:id/dns-check through the real binary, asking a DNS stub on loopback
// (DNS_CHECK_NAMESERVER): each record's status for published zones that match, are
// missing, differ, or do not answer, with the domain's DKIM key on disk.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/dns_stub.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

using nlohmann::json;
using twql::test::DnsStub;
using twql::test::DnsStubRecord;
using twql::test::ServerProcess;
using twql::test::TempDir;

namespace {

const httplib::Headers kByApiKey = {{"X-API-Key", "test-api-key"}};
// Row names in the order the report lists them. The statuses in each Case are indexed the same
// way.
const std::vector<std::string> kRecords = {"MX", "Mail host", "SPF", "DKIM", "DMARC", "PTR"};

class DnsCheckEndpoint : public twql::test::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        schemaPool();
        // The outgoing IP sets the expected mail-host address, the SPF ip4 term and the PTR name
        // 10.2.0.192.in-addr.arpa.
        execSql("INSERT INTO domains (name, outgoing_ip) VALUES ('example.test', '192.0.2.10')");
        // As opendkim-genkey writes it: the key split over quoted strings.
        root.write("etc/opendkim/keys/example.test/default.txt",
                   "default._domainkey\tIN\tTXT\t( \"v=DKIM1; h=sha256; k=rsa; \"\n\t  \"p=MIIBIjAN\"\n\t  \"Bgkqh\" )  ; "
                   "----- DKIM key default for example.test\n");
        auto env = twql::test::baseServerEnv(twql::test::freePort(), dbUrl());
        env["DNS_CHECK_NAMESERVER"] = stub.address();
        server = std::make_unique<ServerProcess>(root, env, std::string());
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(server->waitReady()) << server->stderrText();
        // The id is read back rather than assumed, since the last test derives other ids from it.
        auto list = server->client()->Get("/api/v1/domains", kByApiKey);
        ASSERT_TRUE(list && list->status == 200);
        domainId = json::parse(list->body)["domains"][0]["id"].get<int64_t>();
    }
    void TearDown() override {
        server.reset();
        DatabaseTest::TearDown();
    }

    std::pair<int, json> check(const std::string& id) {
        auto r = server->client()->Get("/api/v1/domains/" + id + "/dns-check", kByApiKey);
        if (!r) return {-1, {}};
        // json::parse throws on a body that is not JSON, which fails the test at this call.
        return {r->status, json::parse(r->body)};
    }

    TempDir root;
    // Starts with an empty zone; each test replaces the records before asking.
    DnsStub stub{std::vector<DnsStubRecord>{}};
    std::unique_ptr<ServerProcess> server;
    int64_t domainId = 0;
};

struct Case {
    std::string name;
    std::vector<DnsStubRecord> zone;
    std::vector<std::string> statuses;  // in the order of kRecords
};

TEST_F(DnsCheckEndpoint, ComparesEachPublishedRecord) {
    const std::vector<Case> cases = {
        {"published as the page says, names in other cases, the host behind a CNAME chain",
         {
             {"example.test", ns_t_mx, {"20", "MAIL.Example.Test."}},
             {"mail.example.test", ns_t_cname, {"edge.provider.test"}},
             {"edge.provider.test", ns_t_cname, {"node.provider.test"}},
             {"node.provider.test", ns_t_a, {"192.0.2.10"}},
             {"example.test", ns_t_txt, {"google-site-verification=abc"}},
             {"example.test", ns_t_txt, {"v=spf1 mx ", "ip4:192.0.2.10/32 include:other.test -all"}},
             {"default._domainkey.example.test", ns_t_txt, {"v=DKIM1; k=rsa; p=MIIB", "IjAN Bgkqh"}},
             {"_dmarc.example.test", ns_t_txt, {"v=DMARC1; p=quarantine; rua=mailto:Postmaster@example.test!10m"}},
             {"10.2.0.192.in-addr.arpa", ns_t_ptr, {"Mail.Example.Test"}},
         },
         {"ok", "ok", "ok", "ok", "ok", "ok"}},
        {"nothing published", {}, {"missing", "missing", "missing", "missing", "missing", "missing"}},
        {"published otherwise",
         {
             {"example.test", ns_t_mx, {"10", "mx.other.test"}},
             {"mail.example.test", ns_t_a, {"198.51.100.1"}},
             {"example.test", ns_t_txt, {"v=spf1 ip4:192.0.2.10 mx +all"}},
             {"default._domainkey.example.test", ns_t_txt, {"v=DKIM1; k=rsa; p=OTHERKEY"}},
             {"_dmarc.example.test", ns_t_txt, {"v=DMARC1; p=none"}},
             {"10.2.0.192.in-addr.arpa", ns_t_ptr, {"host.other.test"}},
         },
         {"different", "different", "different", "different", "different", "different"}},
        {"two SPF and two DMARC records; text that is neither",
         {
             {"example.test", ns_t_txt, {"v=spf1 ip4:192.0.2.10 mx ~all"}},
             {"example.test", ns_t_txt, {"v=spf1 -all"}},
             {"_dmarc.example.test", ns_t_txt, {"v=DMARC1; p=none; rua=mailto:postmaster@example.test"}},
             {"_dmarc.example.test", ns_t_txt, {"v=DMARC1; p=reject"}},
             {"mail.example.test", ns_t_txt, {"not an address"}},
         },
         {"missing", "missing", "different", "missing", "different", "missing"}},
    };
    // The first zone shows what still counts as ok: names in other letter cases, the mail host
    // reached through two CNAMEs to its A record, an unrelated TXT record, SPF terms in another
    // order with /32 and extra terms, and a DKIM key split differently. In the fourth zone, two
    // SPF or two DMARC records give different, and a TXT at the mail host gives missing.
    for (const auto& c : cases) {
        stub.replaceRecords(c.zone);
        auto [status, body] = check(std::to_string(domainId));
        ASSERT_EQ(status, 200) << c.name << ": " << body.dump();
        EXPECT_EQ(body["domain"], "example.test");
        ASSERT_EQ(body["records"].size(), kRecords.size()) << c.name;
        for (std::size_t i = 0; i < kRecords.size(); ++i) {
            const json& row = body["records"][i];
            EXPECT_EQ(row["record"], kRecords[i]) << c.name;
            EXPECT_EQ(row["status"], c.statuses[i]) << c.name << ", " << kRecords[i] << ": " << row.dump();
            // None of these rows carries an error key; only the silent-server test expects one.
            EXPECT_FALSE(row.contains("error")) << c.name << ": " << row.dump();
        }
    }

    // The texts of the first case: expected values as the page shows them, found ones as
    // published (several strings of one record joined).
    stub.replaceRecords(cases[0].zone);
    // The first zone is installed again because the loop left the last case's zone in place.
    auto [status, body] = check(std::to_string(domainId));
    ASSERT_EQ(status, 200);
    const json& rows = body["records"];
    // Expected uses preference 10 while 20 was published, yet the row was ok above, so the
    // preference does not decide the status. The found host is lowercased.
    EXPECT_EQ(rows[0]["expected"], "10 mail.example.test.");
    EXPECT_EQ(rows[0]["found"], json({"20 mail.example.test."}));
    EXPECT_EQ(rows[1]["found"], json({"192.0.2.10"}));
    EXPECT_EQ(rows[2]["expected"], "v=spf1 ip4:192.0.2.10 mx ~all");
    // The strings "v=spf1 mx " and "ip4:..." are joined with nothing added; the trailing space of
    // the first gives the single space.
    EXPECT_EQ(rows[2]["found"], json({"v=spf1 mx ip4:192.0.2.10/32 include:other.test -all"}));
    EXPECT_EQ(rows[3]["host"], "default._domainkey");
    // The expected text joins the quoted pieces from the key file. The h=sha256 tag in that file
    // is not part of it.
    EXPECT_EQ(rows[3]["expected"], "v=DKIM1; k=rsa; p=MIIBIjANBgkqh");
    EXPECT_EQ(rows[3]["found"], json({"v=DKIM1; k=rsa; p=MIIBIjAN Bgkqh"}));
    EXPECT_EQ(rows[4]["expected"], "v=DMARC1; p=none; rua=mailto:postmaster@example.test");
    // The PTR row names the address as its host, and the mail host without a trailing dot as its
    // expected value.
    EXPECT_EQ(rows[5]["host"], "192.0.2.10");
    EXPECT_EQ(rows[5]["expected"], "mail.example.test");
}

TEST_F(DnsCheckEndpoint, SilentServerGivesErrorsWithinTheDeadline) {
    // The "*" in the second argument leaves every query unanswered, as the error status on every
    // row expects.
    stub.replaceRecords({}, {"*"});
    // Timed around the whole request. At the stated rates, seven queries make two rounds of two
    // seconds, about four seconds, so the bound of nine fails a server that waited out its
    // ten-second limit.
    const auto start = std::chrono::steady_clock::now();
    auto [status, body] = check(std::to_string(domainId));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(status, 200) << body.dump();
    // Every row, the mail host's included, ends in error with an empty found list rather than a
    // partial answer.
    for (const json& row : body["records"]) {
        EXPECT_EQ(row["status"], "error") << row.dump();
        // value returns the empty default when error is absent, so a missing key fails the same
        // way as an empty message.
        EXPECT_NE(row.value("error", ""), "") << row.dump();
        EXPECT_EQ(row["found"], json::array());
    }
    // Seven queries, four at a time, two seconds each; the request's own limit is ten.
    EXPECT_LT(took, std::chrono::seconds(9));
}

TEST_F(DnsCheckEndpoint, UnknownIdsAndNamesThatFailTheChecks) {
    // An id past every existing row gives 404 and a non-numeric one 400. The query count of zero
    // at the end covers these two requests as well.
    EXPECT_EQ(check(std::to_string(domainId + 1000)).first, 404);
    EXPECT_EQ(check("abc").first, 400);
    // Only the API's name checks keep such a row out; one put in by hand is never asked for.
    execSql("INSERT INTO domains (name) VALUES ('bad name.test')");
    auto list = server->client()->Get("/api/v1/domains", kByApiKey);
    ASSERT_TRUE(list);
    int64_t badId = 0;
    const json domains = json::parse(list->body)["domains"];
    for (const json& d : domains)
        if (d["name"] == "bad name.test") badId = d["id"].get<int64_t>();
    ASSERT_NE(badId, 0) << list->body;
    auto [status, body] = check(std::to_string(badId));
    // The name is checked when the report is built and answers 500 with a hostname error. The stub
    // seeing no query shows the check comes before any lookup.
    EXPECT_EQ(status, 500);
    EXPECT_NE(body.value("error", "").find("hostname"), std::string::npos) << body.dump();
    EXPECT_EQ(stub.queriesSeen(), 0);
}

}  // namespace
