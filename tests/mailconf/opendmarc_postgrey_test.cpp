// The OpenDMARC and Postgrey writers against golden files: written only where the program
// is installed, the defaults of the greylisting delay and age, the whitelists, and which
// failures end the step.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "golden.h"
#include "mailconf/opendmarc_files.h"
#include "mailconf/postgrey_files.h"
#include "writer_fixture.h"

namespace twql::mailconf {
namespace {

using OpenDMARCFiles = WriterTest;
using PostgreyFiles = WriterTest;

TEST_F(OpenDMARCFiles, WrittenOnlyWhereInstalled) {
    ASSERT_TRUE(writeOpenDMARCConfig("mail.example.com"));
    EXPECT_FALSE(exists(kOpenDMARCConfPath));
    EXPECT_FALSE(exists(kOpenDMARCDir));

    tools.add("opendmarc");
    ASSERT_TRUE(writeOpenDMARCConfig("mail.example.com"));
    EXPECT_EQ(written(kOpenDMARCConfPath), golden::read("opendmarc.conf"));
    EXPECT_EQ(written(kOpenDMARCIgnoreHostsPath), golden::read("ignore.hosts"));
    EXPECT_EQ(modeOf(kOpenDMARCConfPath), 0640u);
    EXPECT_EQ(modeOf(kOpenDMARCIgnoreHostsPath), 0640u);
    EXPECT_EQ(modeOf(kOpenDMARCDir), 0750u);
}

TEST_F(OpenDMARCFiles, HostNameWithALineBreakWritesNothing) {
    tools.add("opendmarc");
    // The line break would smuggle an extra Socket line into the config. The writer rejects the
    // whole value instead of writing any part of it.
    auto refused = writeOpenDMARCConfig("mail.example.com\nSocket inet:1@0.0.0.0");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "host name: value contains a line break or NUL byte");
    EXPECT_FALSE(exists(kOpenDMARCConfPath));
}

TEST_F(PostgreyFiles, MatchTheGoldenFiles) {
    struct Case {
        std::string name;
        AntiSpamSettings settings;
        std::string options, clients, recipients;
    };
    // A default-constructed AntiSpamSettings and one with negative delay and age both expect the
    // postgrey.defaults options, so values that are not above zero fall back to the defaults.
    AntiSpamSettings zero;
    AntiSpamSettings negative;
    negative.GreylistDelaySeconds = -5;
    negative.GreylistMaxAgeDays = -1;
    AntiSpamSettings custom;
    custom.GreylistDelaySeconds = 60;
    custom.GreylistMaxAgeDays = 7;
    custom.WhitelistClients = {"192.0.2.10", "partner.example"};
    custom.WhitelistRecipients = {"postmaster@example.com"};
    // With empty whitelists, the clients file and the recipients file are both compared against
    // the same whitelist_recipients.empty golden file.
    const std::vector<Case> cases = {
        {"zero values", zero, "postgrey.defaults", "whitelist_recipients.empty", "whitelist_recipients.empty"},
        {"negative values", negative, "postgrey.defaults", "whitelist_recipients.empty", "whitelist_recipients.empty"},
        {"custom", custom, "postgrey.custom", "whitelist_clients.local", "whitelist_recipients"},
    };
    for (const auto& c : cases) {
        // Greylisting off does not matter: the files follow the installation.
        ASSERT_TRUE(writePostgreyConfig(true, c.settings)) << c.name;
        EXPECT_EQ(written(kPostgreyDebianOptionsPath), golden::read(c.options)) << c.name;
        // The same options text is expected at both the Debian and the RHEL path.
        EXPECT_EQ(written(kPostgreyRHELOptionsPath), golden::read(c.options)) << c.name;
        EXPECT_EQ(written(kPostgreyClientsPath), golden::read(c.clients)) << c.name;
        EXPECT_EQ(written(kPostgreyRecipientsPath), golden::read(c.recipients)) << c.name;
    }
    // Modes are checked once, after the last case has overwritten each file.
    for (auto path : {kPostgreyDebianOptionsPath, kPostgreyRHELOptionsPath, kPostgreyClientsPath, kPostgreyRecipientsPath})
        EXPECT_EQ(modeOf(path), 0640u) << path;
    // The Postgrey directory is 0755, unlike the 0750 expected for the OpenDKIM and OpenDMARC
    // directories.
    EXPECT_EQ(modeOf(kPostgreyDir), 0755u);
}

// Passing false as the installed flag returns success and creates neither the directory nor the
// options file.
TEST_F(PostgreyFiles, NotInstalledWritesNothing) {
    ASSERT_TRUE(writePostgreyConfig(false, AntiSpamSettings{}));
    EXPECT_FALSE(exists(kPostgreyDir));
    EXPECT_FALSE(exists(kPostgreyDebianOptionsPath));
}

TEST_F(PostgreyFiles, OptionFileFailureDoesNotStopTheStepButAWhitelistFailureDoes) {
    // A regular file at etc/sysconfig blocks the RHEL options path. The call still succeeds, and
    // the Debian options file and the whitelists are written anyway.
    root.write("etc/sysconfig", "a file where the directory would be\n");
    ASSERT_TRUE(writePostgreyConfig(true, AntiSpamSettings{}));
    EXPECT_EQ(written(kPostgreyDebianOptionsPath), golden::read("postgrey.defaults"));
    EXPECT_TRUE(exists(kPostgreyRecipientsPath));

    // Replacing the clients whitelist with a non-empty directory makes its final rename fail. That
    // failure is returned, with the host path at the start of the message.
    std::filesystem::remove(root.path() / "etc/postgrey/whitelist_clients.local");
    std::filesystem::create_directories(root.path() / "etc/postgrey/whitelist_clients.local/inner");
    auto failed = writePostgreyConfig(true, AntiSpamSettings{});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("rename /etc/postgrey/whitelist_clients.local: "))
        << failed.error().text();
}

}  // namespace
}  // namespace twql::mailconf
