// The SQL lookups written for Postfix and Dovecot, run as the services run them against a
// real database: names stored as typed ("Fidelity.Test", "Bob") are found by the
// lower-cased keys the services send, the answers keep the stored case (the Maildir path
// as created), and at 100,000 mailboxes every lookup is served by an index.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mailconf/dovecot_files.h"
#include "mailconf/postfix_sql_files.h"
#include "support/lookup_plans.h"
#include "support/temp_root.h"
#include "support/test_database.h"

namespace twql::mailconf {
namespace {

class NameLookups : public test::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(schemaPool());
        const DbCreds creds{.Host = "localhost", .Port = "", .DBName = "mail", .User = "u", .Password = "p"};
        ASSERT_TRUE(createPostfixSQLDir());
        ASSERT_TRUE(writePostfixVirtualDomains(creds));
        ASSERT_TRUE(writePostfixVirtualMailboxes(creds));
        ASSERT_TRUE(writePostfixVirtualAliases(creds));
        ASSERT_TRUE(writeDovecotSQL(creds, "/var/mail/vhosts"));
        execSql(
            "INSERT INTO domains (name) VALUES ('Fidelity.Test');"
            "INSERT INTO mailboxes (domain_id, username, password) SELECT id, 'Bob', '{BLF-CRYPT}x' FROM domains;"
            "INSERT INTO aliases (domain_id, source, destination) SELECT id, 'Sales@Fidelity.Test', "
            "'Bob@Fidelity.Test' FROM domains;");
    }
    void TearDown() override {
        DatabaseTest::TearDown();
    }

    // The query line of a Postfix lookup file.
    std::string postfixQuery(const std::string& file) const {
        std::string text = root.read("etc/postfix/sql/" + file);
        auto at = text.find("\nquery = ");
        EXPECT_NE(at, std::string::npos) << text;
        at += 9;
        return text.substr(at, text.find('\n', at) - at);
    }
    // A query of dovecot-sql.conf.ext, its continuation lines joined as Dovecot joins them.
    std::string dovecotQuery(const std::string& name) const {
        std::string text = root.read("etc/dovecot/dovecot-sql.conf.ext");
        auto at = text.find("\n" + name + " = ");
        EXPECT_NE(at, std::string::npos) << name;
        at += name.size() + 4;
        std::string query;
        for (;;) {
            auto end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            bool more = line.ends_with("\\");
            if (more) line.pop_back();
            query += line;
            if (!more) break;
            at = end + 1;
        }
        return query;
    }
    // Every row, its columns joined by "|".
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        auto r = pool()->exec(sql);
        EXPECT_TRUE(r) << r.error().message << "\n" << sql;
        if (!r) return out;
        for (int row = 0; row < r->rows(); ++row) {
            std::string line;
            for (int col = 0; col < r->cols(); ++col) line += (col ? "|" : "") + r->text(row, col);
            out.push_back(line);
        }
        return out;
    }

    test::TempRoot root;
};

std::string expand(std::string query, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [variable, value] : values)
        for (auto at = query.find(variable); at != std::string::npos; at = query.find(variable, at + value.size()))
            query.replace(at, variable.size(), value);
    return query;
}

struct Lookup {
    const char* name;
    std::string sql;
    std::vector<std::string> want;
};

TEST_F(NameLookups, CapitalisedNamesAreFoundByFoldedKeysThroughIndexes) {
    // Postfix and Dovecot send the keys lower-cased; %s is the whole key, %u and %d its parts.
    std::vector<Lookup> lookups = {
        {"postfix virtual_domains", expand(postfixQuery("virtual_domains.cf"), {{"%s", "fidelity.test"}}),
         {"Fidelity.Test"}},
        {"postfix virtual_mailboxes",
         expand(postfixQuery("virtual_mailboxes.cf"), {{"%u", "bob"}, {"%d", "fidelity.test"}}),
         {"Fidelity.Test/Bob/Maildir/"}},
        {"postfix virtual_aliases", expand(postfixQuery("virtual_aliases.cf"), {{"%s", "sales@fidelity.test"}}),
         {"Bob@Fidelity.Test"}},
        {"dovecot password_query", expand(dovecotQuery("password_query"), {{"%Ln", "bob"}, {"%Ld", "fidelity.test"}}),
         {"Bob@Fidelity.Test|{BLF-CRYPT}x"}},
        {"dovecot user_query", expand(dovecotQuery("user_query"), {{"%Ln", "bob"}, {"%Ld", "fidelity.test"}}),
         {"Bob@Fidelity.Test|/var/mail/vhosts/Fidelity.Test/Bob|5000|5000"}},
        {"dovecot password_query, other user",
         expand(dovecotQuery("password_query"), {{"%Ln", "bobby"}, {"%Ld", "fidelity.test"}}),
         {}},
    };
    for (const auto& lookup : lookups) EXPECT_EQ(rows(lookup.sql), lookup.want) << lookup.name << "\n" << lookup.sql;

    execSql(test::bulkMailboxesSql(1000, 100));
    for (const auto& lookup : lookups) {
        std::string plan = test::planOf(*pool(), lookup.sql);
        EXPECT_EQ(test::tablesScannedWhole(plan, {"domains", "mailboxes", "aliases"}), "")
            << lookup.name << "\n" << plan;
        EXPECT_EQ(rows(lookup.sql), lookup.want) << lookup.name;
    }
}

}  // namespace
}  // namespace twql::mailconf
