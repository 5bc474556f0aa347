// Anti-spam settings as the reconciler reads them: from a real database reached on a
// non-default port, the whitelist's kinds, and the empty settings when the database
// cannot be reached; the zone list of the free text.
#include "mailconf/antispam_settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_database.h"

namespace twql::mailconf {
namespace {

class AntiSpamLoad : public test::DatabaseTest {
protected:
    // schemaPool is called before dbUrl is read; on a parse failure the error is recorded and
    // empty credentials come back, so the test goes on and fails later.
    DbCreds creds() {
        schemaPool();
        auto parsed = parseDBURL(dbUrl());
        EXPECT_TRUE(parsed) << parsed.error().text();
        return parsed ? *parsed : DbCreds{};
    }
};

TEST_F(AntiSpamLoad, ReadsSettingsAndWhitelist) {
    DbCreds c = creds();
    // A non-empty port shows the credentials carry the test server's own port, which the load must
    // use.
    ASSERT_FALSE(c.Port.empty()) << "the test server runs on its own port: " << dbUrl();
    // Every whitelist kind appears: ip and domain are expected among the clients, email among the
    // recipients, and a cidr entry plus an email holding an E-string newline must both be dropped.
    execSql(
        "UPDATE global_config SET dnsbl_enabled = true, dnsbl_zones = 'zen.spamhaus.org, bl.example', "
        "greylist_enabled = true, greylist_delay_seconds = 120, greylist_max_age_days = 10 WHERE id = 1;"
        "INSERT INTO spam_whitelist (entry_type, value) VALUES ('ip', '192.0.2.1'), ('domain', 'partner.example'), "
        "('email', 'boss@example.com'), ('cidr', '198.51.100.0/24'), ('email', E'a@b.example\\n/./');");

    AntiSpamSettings s = loadAntiSpamSettings(c);
    EXPECT_TRUE(s.DNSBLEnabled);
    EXPECT_EQ(s.DNSBLZonesRaw, "zen.spamhaus.org, bl.example");
    EXPECT_TRUE(s.GreylistEnabled);
    EXPECT_EQ(s.GreylistDelaySeconds, 120);
    EXPECT_EQ(s.GreylistMaxAgeDays, 10);
    std::vector<std::string> clients = s.WhitelistClients;
    // Sorted so the comparison does not depend on row order.
    std::sort(clients.begin(), clients.end());
    EXPECT_EQ(clients, (std::vector<std::string>{"192.0.2.1", "partner.example"}));
    // The CIDR entry and the one with a line break are skipped.
    EXPECT_EQ(s.WhitelistRecipients, (std::vector<std::string>{"boss@example.com"}));
}

TEST_F(AntiSpamLoad, ProblemsGiveEmptySettings) {
    DbCreds c = creds();
    c.Port = "1";  // nothing listens there
    // An unreachable server still gives settings back, all of them left at their empty defaults.
    AntiSpamSettings unreachable = loadAntiSpamSettings(c);
    EXPECT_FALSE(unreachable.DNSBLEnabled);
    EXPECT_TRUE(unreachable.WhitelistClients.empty());

    // Fresh credentials are needed because c still points at the dead port; without the whitelist
    // table the global settings must still load.
    c = creds();
    execSql("UPDATE global_config SET greylist_enabled = true WHERE id = 1; DROP TABLE spam_whitelist;");
    AntiSpamSettings noWhitelist = loadAntiSpamSettings(c);
    EXPECT_TRUE(noWhitelist.GreylistEnabled) << "settings kept without the whitelist";
    EXPECT_TRUE(noWhitelist.WhitelistRecipients.empty());

    // The views that read global_config are dropped first so the table itself can be dropped; with
    // it gone the greylist flag falls back to false.
    execSql("DROP VIEW IF EXISTS effective_mailbox_config, effective_domain_config; DROP TABLE global_config;");
    EXPECT_FALSE(loadAntiSpamSettings(c).GreylistEnabled);
}

TEST(DNSBLZoneList, SplitsAtBlanksTabsCommasAndNewlines) {
    struct Case {
        std::string raw;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {" \t\n ", {}},
        {"zen.spamhaus.org", {"zen.spamhaus.org"}},
        {"a.example,,b.example\t c.example\n\n,d.example ,", {"a.example", "b.example", "c.example", "d.example"}},
        {"\r\nx.example\r\n", {"x.example"}},
    };
    // Spaces, tabs, commas, CR and LF all separate zones, and empty pieces are dropped, so
    // repeated or trailing separators give no empty zone.
    for (const auto& c : cases) {
        AntiSpamSettings s;
        s.DNSBLZonesRaw = c.raw;
        EXPECT_EQ(s.DNSBLZoneList(), c.want) << c.raw;
    }
}

}  // namespace
}  // namespace twql::mailconf
