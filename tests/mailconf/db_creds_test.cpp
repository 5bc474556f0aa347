// Database credentials from DATABASE_URL and the quoting that carries them into the SQL
// lookup files and our own connection string.
#include "mailconf/db_creds.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace twql::mailconf {
namespace {

TEST(ParseDBURL, Fields) {
    struct Case {
        std::string url;
        DbCreds want;
    };
    const std::vector<Case> cases = {
        {"postgres://mail:secret@db.example.com:5433/mailserver?sslmode=disable",
         {"db.example.com", "5433", "mailserver", "mail", "secret"}},
        {"postgresql://localhost/mailserver", {"localhost", "", "mailserver", "", ""}},
        {"postgres://u@127.0.0.1/db", {"127.0.0.1", "", "db", "u", ""}},
        {"postgres://u:p%20w%40%2F%27@[::1]:5432/my%2Fdb", {"::1", "5432", "my/db", "u", "p w@/'"}},
        {"postgres://u:@host/db#frag", {"host", "", "db", "u", ""}},
    };
    for (const auto& c : cases) {
        auto creds = parseDBURL(c.url);
        ASSERT_TRUE(creds) << c.url << ": " << creds.error().text();
        EXPECT_EQ(creds->Host, c.want.Host) << c.url;
        EXPECT_EQ(creds->Port, c.want.Port) << c.url;
        EXPECT_EQ(creds->DBName, c.want.DBName) << c.url;
        EXPECT_EQ(creds->User, c.want.User) << c.url;
        EXPECT_EQ(creds->Password, c.want.Password) << c.url;
    }
}

TEST(ParseDBURL, RefusalsNeverCarryTheUrl) {
    auto unset = parseDBURL("");
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().text(), "DATABASE_URL not set");
    for (std::string url : {"postgres://u:secret@host:port/db", "postgres://u:se%ZZcret@host/db",
                            "postgres://u:secret@host/db\n", "not a url", "mysql://u:secret@host/db"}) {
        auto parsed = parseDBURL(url);
        ASSERT_FALSE(parsed) << url;
        EXPECT_EQ(parsed.error().text(), "DATABASE_URL is malformed (check format)") << url;
    }
}

TEST(CheckCredentials, NamesTheFieldButNotTheValue) {
    EXPECT_TRUE(checkCredentials({"h", "", "d", "u", "p w'\"\\#"}));
    auto password = checkCredentials({"h", "", "d", "u", "sec\nret"});
    ASSERT_FALSE(password);
    EXPECT_EQ(password.error().text(), "database password: value contains a line break or NUL byte");
    auto user = checkCredentials({"h", "", "d", std::string("u\0x", 3), "p"});
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().text(), "database user: value contains a line break or NUL byte");
}

TEST(Quoting, LibpqAndDovecotForms) {
    struct Case {
        std::string value, libpq;
    };
    const std::vector<Case> cases = {
        {"plain-Value_1.x", "plain-Value_1.x"},
        {"", "''"},
        {"two words", "'two words'"},
        {"it's", "'it\\'s'"},
        {"back\\slash", "'back\\\\slash'"},
        {"hash#tag", "'hash#tag'"},
        {"dq\"", "'dq\"'"},
        {"password=", "password="},
    };
    for (const auto& c : cases) EXPECT_EQ(libpqQuote(c.value), c.libpq) << c.value;
    EXPECT_EQ(dovecotQuote("host=h password='a\\'b\"'"), "\"host=h password='a\\\\'b\\\"'\"");
}

TEST(Quoting, ConnectStringAndUrl) {
    DbCreds plain{"localhost", "", "mailserver", "mail", "s3cret"};
    EXPECT_FALSE(anyNeedsQuoting(plain));
    EXPECT_EQ(libpqConnectString(plain), "host=localhost dbname=mailserver user=mail password=s3cret");
    EXPECT_EQ(postgresURL(plain), "postgres://mail:s3cret@localhost/mailserver");

    DbCreds odd{"::1", "5433", "mail db", "", "p@ss word/'"};
    EXPECT_TRUE(anyNeedsQuoting(odd));
    EXPECT_EQ(libpqConnectString(odd), "host=::1 port=5433 dbname='mail db' user='' password='p@ss word/\\''");
    EXPECT_EQ(postgresURL(odd), "postgres://:p%40ss%20word%2F%27@[::1]:5433/mail%20db");
}

}  // namespace
}  // namespace twql::mailconf
