// The Dovecot writers against their golden files (with and without a certificate, with a
// port and with credentials that need quoting), their mode, and the refusal of
// credentials no quoting can carry.
#include "mailconf/dovecot_files.h"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "golden.h"
#include "support/temp_root.h"

namespace twql::mailconf {
namespace {

using test::TempRoot;

class DovecotFiles : public ::testing::Test {
protected:
    std::string written(std::string_view logical) const { return root.read(logical.substr(1)); }
    mode_t modeOf(std::string_view logical) const {
        struct stat st {};
        EXPECT_EQ(::stat((root.path() / logical.substr(1)).c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    TempRoot root;
};

TEST_F(DovecotFiles, MatchTheGoldenFiles) {
    const DbCreds plain{"localhost", "", "mailserver", "mailuser", "s3cret"};
    const DbCreds withPort{"db.internal", "6432", "mailserver", "mailuser", "s3cret"};
    const DbCreds quoted{"db.internal", "6432", "mailserver", "", "it's a \"p#ss\" \\x"};
    const std::string le = "/etc/letsencrypt/live/mail.example.com/";
    struct Case {
        std::string golden;
        std::string_view path;
        std::function<Result<void>()> write;
    };
    const std::vector<Case> cases = {
        {"dovecot-sql.conf.ext", kDovecotSQLPath, [&] { return writeDovecotSQL(plain, "/var/mail/vhosts"); }},
        {"dovecot-sql.conf.ext.port", kDovecotSQLPath, [&] { return writeDovecotSQL(withPort, "/srv/mail"); }},
        {"dovecot-sql.conf.ext.quoted", kDovecotSQLPath, [&] { return writeDovecotSQL(quoted, "/var/mail/vhosts"); }},
        {"10-auth.conf.cert", kDovecotAuthPath, [] { return writeDovecotAuth(true); }},
        {"10-auth.conf.nocert", kDovecotAuthPath, [] { return writeDovecotAuth(false); }},
        {"10-mail.conf", kDovecotMailPath, [] { return writeDovecotMail("/var/mail/vhosts"); }},
        {"10-master.conf", kDovecotMasterPath, [] { return writeDovecotMaster(); }},
        {"10-ssl.conf.cert", kDovecotSSLPath,
         [&] { return writeDovecotSSL(true, le + "fullchain.pem", le + "privkey.pem"); }},
        {"10-ssl.conf.nocert", kDovecotSSLPath, [] { return writeDovecotSSL(false, "", ""); }},
    };
    for (const auto& c : cases) {
        auto result = c.write();
        ASSERT_TRUE(result) << c.golden << ": " << result.error().text();
        EXPECT_EQ(written(c.path), golden::read(c.golden)) << c.golden;
        EXPECT_EQ(modeOf(c.path), 0640u) << c.golden;
    }
    EXPECT_EQ(modeOf("/etc/dovecot/conf.d"), 0755u);
}

TEST_F(DovecotFiles, ConnectValueQuotesOnlyWhenNeeded) {
    struct Case {
        DbCreds creds;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{"h", "", "d", "u", "p"}, "host=h dbname=d user=u password=p"},
        {{"h", "5433", "d", "u", "p"}, "host=h port=5433 dbname=d user=u password=p"},
        // Unquoted, "user= password=" would read as a user named "password=".
        {{"h", "", "d", "", ""}, "\"host=h dbname=d user='' password=''\""},
        {{"h", "", "d", "u", "a b"}, "\"host=h dbname=d user=u password='a b'\""},
        {{"h", "", "d", "u", "a\\b"}, "\"host=h dbname=d user=u password='a\\\\\\\\b'\""},
    };
    for (const auto& c : cases) EXPECT_EQ(dovecotConnectValue(c.creds), c.want) << c.want;
}

TEST_F(DovecotFiles, CredentialsNoQuotingCanCarryWriteNothing) {
    auto refused = writeDovecotSQL({"h", "", "d", "u", "line\nbreak"}, "/var/mail/vhosts");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "database password: value contains a line break or NUL byte");
    EXPECT_FALSE(std::filesystem::exists(root.path() / "etc/dovecot/dovecot-sql.conf.ext"));
}

}  // namespace
}  // namespace twql::mailconf
