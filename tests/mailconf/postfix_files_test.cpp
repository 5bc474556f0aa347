// Postfix's SQL lookup files (golden files; credentials that need no quoting, that Postfix
// can carry as they are, and that nothing can carry) and the one postconf run of main.cf.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "golden.h"
#include "mailconf/postfix_main_cf.h"
#include "mailconf/postfix_sql_files.h"
#include "mailconf/tool_limit.h"
#include "support/fake_tools.h"
#include "support/temp_root.h"

namespace twql::mailconf {
namespace {

using test::FakeTools;
using test::TempRoot;
using Args = std::vector<std::string>;

class PostfixFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the stand-ins: whether the host has opendmarc installed must not matter.
        ::setenv("PATH", tools.dir().c_str(), 1);
    }
    void TearDown() override {
        setToolTimeLimit(std::chrono::seconds(120));
    }

    std::filesystem::path sqlFile(const std::string& name) const { return root.path() / "etc/postfix/sql" / name; }

    TempRoot root;
    FakeTools tools;
};

const DbCreds kPlain{.Host = "localhost", .Port = "", .DBName = "mailserver", .User = "mailuser", .Password = "s3cret"};

TEST_F(PostfixFiles, LookupFilesMatchGoldenFilesWithMode0640) {
    ASSERT_TRUE(createPostfixSQLDir());
    ASSERT_TRUE(writePostfixVirtualDomains(kPlain));
    ASSERT_TRUE(writePostfixVirtualMailboxes(kPlain));
    ASSERT_TRUE(writePostfixVirtualAliases(kPlain));
    for (const char* name : {"virtual_domains.cf", "virtual_mailboxes.cf", "virtual_aliases.cf"}) {
        EXPECT_EQ(test::readFile(sqlFile(name)), golden::read(std::string("postfix/") + name)) << name;
        struct stat st {};
        ASSERT_EQ(::stat(sqlFile(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
    }
    struct stat dir {};
    ASSERT_EQ(::stat((root.path() / "etc/postfix/sql").c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 07777, 0750u);
}

TEST_F(PostfixFiles, PortJoinsTheHostAndCredentialsAreWrittenAsGiven) {
    struct Case {
        DbCreds creds;
        std::string lines;  // lines 2-5 of the file
    } cases[] = {
        {{"db.example", "5433", "mail", "u", "p"}, "hosts = db.example:5433\nuser = u\npassword = p\ndbname = mail\n"},
        {{"::1", "6543", "mail", "u", "p"}, "hosts = ::1:6543\nuser = u\npassword = p\ndbname = mail\n"},
        {{"localhost", "", "mail", "u", ""}, "hosts = localhost\nuser = u\npassword = \ndbname = mail\n"},
        {{"localhost", "", "mail", "u", "a b'c\"d\\e#f"},
         "hosts = localhost\nuser = u\npassword = a b'c\"d\\e#f\ndbname = mail\n"},
        {{"localhost", "", "mail", "user name", "x=y"}, "hosts = localhost\nuser = user name\npassword = x=y\ndbname = mail\n"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(writePostfixVirtualAliases(c.creds));
        EXPECT_EQ(test::readFile(sqlFile("virtual_aliases.cf")),
                  "# Written by Tarnwell Quayline reconciler — do not edit manually.\n" + c.lines +
                      "query = SELECT destination FROM aliases WHERE lower(source) = lower('%s')\n");
    }
}

TEST_F(PostfixFiles, CredentialThatCannotBeCarriedFailsNamingTheFieldAndWritesNothing) {
    struct Case {
        DbCreds creds;
        std::string error;
    } cases[] = {
        {{"localhost", "", "mail", "u", "pass\nquery = SELECT 1"},
         "database password: value contains a line break or NUL byte"},
        {{"localhost", "", "mail", std::string("u\0x", 3), "p"}, "database user: value contains a line break or NUL byte"},
        {{"localhost", "", "mail", "u", "trailing "},
         "database password: value begins or ends with white space, which a Postfix lookup file drops"},
        {{"localhost", "", "mail\r", "u", "p"}, "database name: value contains a line break or NUL byte"},
    };
    for (const Case& c : cases) {
        for (auto write : {writePostfixVirtualDomains, writePostfixVirtualMailboxes, writePostfixVirtualAliases}) {
            auto written = write(c.creds);
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().message, c.error);
            EXPECT_EQ(written.error().message.find("SELECT 1"), std::string::npos) << "the secret is echoed";
        }
        EXPECT_FALSE(std::filesystem::exists(root.path() / "etc/postfix/sql"));
    }
}

PostfixMainInputs baseInputs() {
    PostfixMainInputs in;
    in.mailBaseDir = "/var/mail/vhosts";
    return in;
}

const Args kAlways = {
    "-e",
    "virtual_mailbox_domains = pgsql:/etc/postfix/sql/virtual_domains.cf",
    "virtual_mailbox_maps = pgsql:/etc/postfix/sql/virtual_mailboxes.cf",
    "virtual_alias_maps = pgsql:/etc/postfix/sql/virtual_aliases.cf",
    "virtual_transport = lmtp:unix:private/dovecot-lmtp",
    "virtual_mailbox_base = /var/mail/vhosts",
    "virtual_uid_maps = static:5000",
    "virtual_gid_maps = static:5000",
    "smtpd_sasl_type = dovecot",
    "smtpd_sasl_path = private/auth",
    "smtpd_sasl_auth_enable = yes",
    "smtpd_sasl_security_options = noanonymous",
    "smtpd_sasl_tls_security_options = noanonymous",
    "broken_sasl_auth_clients = yes",
    "smtpd_relay_restrictions = permit_mynetworks permit_sasl_authenticated defer_unauth_destination",
};
// The policy check before permit_mynetworks: senders on the host itself meet their limits.
const std::string kRestrictionsStart =
    "smtpd_recipient_restrictions = check_policy_service inet:127.0.0.1:10031 permit_mynetworks "
    "permit_sasl_authenticated reject_unauth_destination";

Args with(Args base, const Args& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

TEST(PostfixMainArgs, Table) {
    const Args tls = {
        "smtpd_tls_cert_file = /etc/tarnwell-quayline/tls/cert.pem",
        "smtpd_tls_key_file = /etc/tarnwell-quayline/tls/key.pem",
        "smtpd_tls_security_level = may",
        "smtpd_tls_loglevel = 1",
        "smtpd_tls_received_header = yes",
        "smtpd_tls_session_cache_database = btree:${data_directory}/smtpd_scache",
        "smtp_tls_security_level = may",
        "smtp_tls_loglevel = 1",
        "smtp_tls_session_cache_database = btree:${data_directory}/smtp_scache",
    };
    auto milters = [](const std::string& list) {
        return Args{"milter_protocol = 6", "milter_default_action = accept", "smtpd_milters = " + list,
                    "non_smtpd_milters = " + list};
    };
    struct Case {
        const char* name;
        PostfixMainInputs in;
        bool opendmarc;
        Args want;
    } cases[] = {
        {"nothing optional", baseInputs(), false, with(kAlways, {kRestrictionsStart, "content_filter ="})},
        {"all filters and checks",
         [] {
             auto in = baseInputs();
             in.spampd = in.clamsmtpd = in.postgrey = in.policydSPF = true;
             in.dnsblEnabled = in.greylistEnabled = true;
             in.dnsblZones = {"zen.example", "bl.example"};
             return in;
         }(),
         false,
         with(kAlways, {kRestrictionsStart + " reject_rbl_client zen.example reject_rbl_client bl.example"
                                             " check_policy_service inet:127.0.0.1:10023"
                                             " check_policy_service unix:private/policyd-spf",
                        "content_filter = smtp:[127.0.0.1]:10025"})},
        {"clamsmtpd only, zones ignored while DNSBL is off, greylisting without postgrey",
         [] {
             auto in = baseInputs();
             in.clamsmtpd = true;
             in.dnsblZones = {"zen.example"};
             in.greylistEnabled = true;
             return in;
         }(),
         false, with(kAlways, {kRestrictionsStart, "content_filter = smtp:[127.0.0.1]:10026"})},
        {"DKIM with OpenDMARC and a certificate",
         [] {
             auto in = baseInputs();
             in.dkimSigning = in.certActive = true;
             in.certPath = "/etc/tarnwell-quayline/tls/cert.pem";
             in.keyPath = "/etc/tarnwell-quayline/tls/key.pem";
             return in;
         }(),
         true,
         with(with(with(kAlways, {kRestrictionsStart, "content_filter ="}),
                   milters("inet:127.0.0.1:8891,inet:127.0.0.1:8893")),
              tls)},
        {"DKIM without OpenDMARC",
         [] {
             auto in = baseInputs();
             in.dkimSigning = true;
             in.dnsblEnabled = true;
             return in;
         }(),
         false, with(with(kAlways, {kRestrictionsStart, "content_filter ="}), milters("inet:127.0.0.1:8891"))},
    };
    for (const Case& c : cases) EXPECT_EQ(postfixMainArgs(c.in, c.opendmarc), c.want) << c.name;
}

TEST_F(PostfixFiles, PostconfRunsOnceWithTheArgumentsAndOpendmarcFromPath) {
    tools.add("postconf");
    auto in = baseInputs();
    in.dkimSigning = true;
    ASSERT_TRUE(applyPostfixMainCF(in));
    tools.add("opendmarc");
    ASSERT_TRUE(applyPostfixMainCF(in));
    auto calls = tools.calls("postconf");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], postfixMainArgs(in, false));
    EXPECT_EQ(calls[1], postfixMainArgs(in, true));
}

TEST_F(PostfixFiles, PostconfFailureCarriesItsOutputAndATimeLimit) {
    tools.respond("postconf", "", "postconf: fatal: bad thing\n", 1);
    auto applied = applyPostfixMainCF(baseInputs());
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message, "postconf: postconf: fatal: bad thing: exit status 1");

    tools.setBody("postconf", "/bin/sleep 30");  // hangs well past the limit
    setToolTimeLimit(std::chrono::seconds(1));
    auto start = std::chrono::steady_clock::now();
    applied = applyPostfixMainCF(baseInputs());
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message, "postconf: : timed out after 1s");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    tools.remove("postconf");
    applied = applyPostfixMainCF(baseInputs());
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message, "postconf: : \"postconf\": no such program on PATH");
}

}  // namespace
}  // namespace twql::mailconf
