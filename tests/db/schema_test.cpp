// The schema as created on a fresh database, read back from the catalogue as tables of
// facts: columns, constraints, indexes, seeded singletons, cascades, uniqueness, and the
// precedence chains of both views.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "db/schema.h"
#include "db/transaction.h"
#include "support/test_database.h"

using twql::Deadline;
using namespace twql::db;

namespace {

// SetUp requires schemaPool() to succeed. The tests then read the catalogue and compare it with
// literal expected lists, so any schema change must be mirrored here.
class SchemaTest : public twql::test::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // An ASSERT in the base SetUp only returns from that function, so its fatal failure is
        // checked here before schemaPool is used.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(schemaPool());
    }
    // Every row of a one-column query, as text.
    std::vector<std::string> lines(const std::string& sql) {
        // Reads column 0 of every row as text. A failed query is recorded and gives an empty
        // vector, which then fails the comparison instead of crashing.
        std::vector<std::string> out;
        auto r = pool()->exec(sql);
        EXPECT_TRUE(r) << r.error().message;
        if (r)
            for (int i = 0; i < r->rows(); ++i) out.push_back(r->text(i, 0));
        return out;
    }
};

TEST_F(SchemaTest, ColumnsInOrderWithTypesNullabilityAndDefaults) {
    // "-" is no default; a typed NULL default counts as none.
    auto columns = lines(R"SQL(
        SELECT c.relname || '.' || a.attname || ' ' || format_type(a.atttypid, a.atttypmod)
               || CASE WHEN a.attnotnull THEN ' NOT NULL' ELSE '' END || ' = '
               || COALESCE(NULLIF(regexp_replace(pg_get_expr(d.adbin, d.adrelid), '^NULL::.*$', ''), ''), '-')
        FROM pg_attribute a
        JOIN pg_class c ON c.oid = a.attrelid
        LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
        WHERE c.relnamespace = 'public'::regnamespace AND c.relkind = 'r' AND a.attnum > 0 AND NOT a.attisdropped
        ORDER BY c.oid, a.attnum)SQL");
    // Example: domains.active is a nullable boolean defaulting to true, giving "domains.active
    // boolean = true". The override columns of domains and mailboxes are nullable with no default,
    // while the singleton tables give most of the same settings NOT NULL defaults.
    std::vector<std::string> want = {
        "domains.id integer NOT NULL = nextval('domains_id_seq'::regclass)",
        "domains.name character varying(255) NOT NULL = -",
        "domains.active boolean = true",
        "domains.outgoing_ip character varying(45) = ''::character varying",
        "domains.created_at timestamp without time zone = CURRENT_TIMESTAMP",
        "domains.quota_total_bytes bigint = -",
        "domains.max_mailboxes integer = -",
        "domains.max_aliases integer = -",
        "domains.message_size_limit bigint = -",
        "domains.dkim_enabled boolean = -",
        "domains.spf_policy text = -",
        "domains.dmarc_policy text = -",
        "domains.spam_threshold real = -",
        "domains.spam_action text = -",
        "domains.clamav_action text = -",
        "domains.greylisting_enabled boolean = -",
        "domains.require_tls_inbound boolean = -",
        "mailboxes.id integer NOT NULL = nextval('mailboxes_id_seq'::regclass)",
        "mailboxes.domain_id integer NOT NULL = -",
        "mailboxes.username character varying(255) NOT NULL = -",
        "mailboxes.password character varying(255) NOT NULL = -",
        "mailboxes.quota bigint = 0",
        "mailboxes.active boolean = true",
        "mailboxes.created_at timestamp without time zone = CURRENT_TIMESTAMP",
        "mailboxes.enabled_smtp boolean = -",
        "mailboxes.enabled_imap boolean = -",
        "mailboxes.enabled_pop3 boolean = -",
        "mailboxes.max_send_per_day integer = -",
        "mailboxes.max_recipients_per_message integer = -",
        "mailboxes.message_size_limit bigint = -",
        "mailboxes.spam_threshold real = -",
        "mailboxes.spam_action text = -",
        "mailboxes.auto_junk_threshold real = -",
        "mailboxes.vacation_enabled boolean = -",
        "mailboxes.vacation_message text = -",
        "mailboxes.forward_to text = -",
        "mailboxes.forward_keep_copy boolean = -",
        "mailboxes.require_tls_client boolean = -",
        "aliases.id integer NOT NULL = nextval('aliases_id_seq'::regclass)",
        "aliases.domain_id integer NOT NULL = -",
        "aliases.source character varying(255) NOT NULL = -",
        "aliases.destination character varying(255) NOT NULL = -",
        "aliases.created_at timestamp without time zone = CURRENT_TIMESTAMP",
        "audit_logs.id integer NOT NULL = nextval('audit_logs_id_seq'::regclass)",
        "audit_logs.actor character varying(100) NOT NULL = ''::character varying",
        "audit_logs.method character varying(10) NOT NULL = -",
        "audit_logs.path character varying(255) NOT NULL = -",
        "audit_logs.status_code integer NOT NULL = -",
        "audit_logs.ip character varying(45) = -",
        "audit_logs.timestamp timestamp without time zone = CURRENT_TIMESTAMP",
        "global_config.id integer NOT NULL = 1",
        "global_config.message_size_limit bigint NOT NULL = 26214400",
        "global_config.max_smtpd_connections integer NOT NULL = 100",
        "global_config.max_smtpd_rate_per_min integer NOT NULL = 30",
        "global_config.relay_networks text NOT NULL = '127.0.0.0/8'::text",
        "global_config.tls_min_version text NOT NULL = '1.2'::text",
        "global_config.cipher_policy text NOT NULL = 'modern'::text",
        "global_config.spam_remote_host text NOT NULL = ''::text",
        "global_config.spam_remote_port integer NOT NULL = 783",
        "global_config.spam_remote_network text NOT NULL = ''::text",
        "global_config.dnsbl_enabled boolean NOT NULL = false",
        "global_config.dnsbl_zones text NOT NULL = 'zen.spamhaus.org'::text",
        "global_config.greylist_enabled boolean NOT NULL = false",
        "global_config.greylist_delay_seconds integer NOT NULL = 300",
        "global_config.greylist_max_age_days integer NOT NULL = 35",
        "global_config.updated_at timestamp without time zone = CURRENT_TIMESTAMP",
        "spam_whitelist.id integer NOT NULL = nextval('spam_whitelist_id_seq'::regclass)",
        "spam_whitelist.entry_type character varying(10) NOT NULL = -",
        "spam_whitelist.value character varying(255) NOT NULL = -",
        "spam_whitelist.note text NOT NULL = ''::text",
        "spam_whitelist.created_at timestamp without time zone = CURRENT_TIMESTAMP",
        "domain_defaults.id integer NOT NULL = 1",
        "domain_defaults.quota_total_bytes bigint NOT NULL = 0",
        "domain_defaults.max_mailboxes integer NOT NULL = 0",
        "domain_defaults.max_aliases integer NOT NULL = 0",
        "domain_defaults.message_size_limit bigint = -",
        "domain_defaults.dkim_enabled boolean NOT NULL = false",
        "domain_defaults.spf_policy text NOT NULL = 'softfail'::text",
        "domain_defaults.dmarc_policy text NOT NULL = 'none'::text",
        "domain_defaults.spam_threshold real NOT NULL = 5.0",
        "domain_defaults.spam_action text NOT NULL = 'tag'::text",
        "domain_defaults.clamav_action text NOT NULL = 'reject'::text",
        "domain_defaults.greylisting_enabled boolean NOT NULL = false",
        "domain_defaults.require_tls_inbound boolean NOT NULL = false",
        "domain_defaults.updated_at timestamp without time zone = CURRENT_TIMESTAMP",
        "mailbox_defaults.id integer NOT NULL = 1",
        "mailbox_defaults.quota_bytes bigint NOT NULL = 1073741824",
        "mailbox_defaults.enabled_smtp boolean NOT NULL = true",
        "mailbox_defaults.enabled_imap boolean NOT NULL = true",
        "mailbox_defaults.enabled_pop3 boolean NOT NULL = false",
        "mailbox_defaults.max_send_per_day integer NOT NULL = 500",
        "mailbox_defaults.max_recipients_per_message integer NOT NULL = 100",
        "mailbox_defaults.message_size_limit bigint = -",
        "mailbox_defaults.spam_threshold real = -",
        "mailbox_defaults.spam_action text = -",
        "mailbox_defaults.auto_junk_threshold real NOT NULL = 5.0",
        "mailbox_defaults.vacation_enabled boolean NOT NULL = false",
        "mailbox_defaults.vacation_message text NOT NULL = ''::text",
        "mailbox_defaults.forward_to text NOT NULL = ''::text",
        "mailbox_defaults.forward_keep_copy boolean NOT NULL = true",
        "mailbox_defaults.require_tls_client boolean NOT NULL = false",
        "mailbox_defaults.updated_at timestamp without time zone = CURRENT_TIMESTAMP",
        "tls_certs.id integer NOT NULL = nextval('tls_certs_id_seq'::regclass)",
        "tls_certs.hostname character varying(255) NOT NULL = -",
        "tls_certs.cert_path character varying(500) NOT NULL = -",
        "tls_certs.key_path character varying(500) NOT NULL = -",
        "tls_certs.issuer text NOT NULL = 'self'::text",
        "tls_certs.expires_at timestamp without time zone = -",
        "tls_certs.created_at timestamp without time zone = CURRENT_TIMESTAMP",
        "send_rate_log.mailbox_id integer NOT NULL = -",
        "send_rate_log.send_date date NOT NULL = CURRENT_DATE",
        "send_rate_log.send_count integer NOT NULL = 1",
    };
    // Vector equality prints each differing element, so a new, moved or retyped column shows up as
    // a clear difference.
    EXPECT_EQ(columns, want);
}

TEST_F(SchemaTest, ConstraintsAndIndexes) {
    // Unique, foreign key, check and primary key constraints, one line each. They are sorted by
    // table and then constraint name, not by kind, so within a table the kinds follow the order of
    // their names.
    auto constraints = lines(R"SQL(
        SELECT conrelid::regclass || ': ' || pg_get_constraintdef(oid) FROM pg_constraint
        WHERE connamespace = 'public'::regnamespace AND contype IN ('u', 'f', 'c', 'p')
        ORDER BY conrelid::regclass::text, conname)SQL");
    // Every foreign key cascades on delete, as DeletingADomainCascades exercises. Each singleton
    // pairs CHECK (id = 1) with its primary key, which together allow at most one row.
    std::vector<std::string> wantConstraints = {
        "aliases: FOREIGN KEY (domain_id) REFERENCES domains(id) ON DELETE CASCADE",
        "aliases: PRIMARY KEY (id)",
        "aliases: UNIQUE (source, destination)",
        "audit_logs: PRIMARY KEY (id)",
        "domain_defaults: CHECK ((id = 1))",
        "domain_defaults: PRIMARY KEY (id)",
        "domains: UNIQUE (name)",
        "domains: PRIMARY KEY (id)",
        "global_config: CHECK ((id = 1))",
        "global_config: PRIMARY KEY (id)",
        "mailbox_defaults: CHECK ((id = 1))",
        "mailbox_defaults: PRIMARY KEY (id)",
        "mailboxes: FOREIGN KEY (domain_id) REFERENCES domains(id) ON DELETE CASCADE",
        "mailboxes: UNIQUE (domain_id, username)",
        "mailboxes: PRIMARY KEY (id)",
        "send_rate_log: FOREIGN KEY (mailbox_id) REFERENCES mailboxes(id) ON DELETE CASCADE",
        "send_rate_log: PRIMARY KEY (mailbox_id, send_date)",
        "spam_whitelist: CHECK (((entry_type)::text = ANY ((ARRAY['ip'::character varying, 'cidr'::character "
        "varying, 'domain'::character varying, 'email'::character varying])::text[])))",
        "spam_whitelist: UNIQUE (entry_type, value)",
        "spam_whitelist: PRIMARY KEY (id)",
        "tls_certs: UNIQUE (hostname)",
        "tls_certs: PRIMARY KEY (id)",
    };
    EXPECT_EQ(constraints, wantConstraints);

    // Indexes named ..._pkey or ..._key back the constraints already checked above. In LIKE the
    // '_' matches any single character, so the filter drops any name ending in "key" that has at
    // least one character before it.
    auto indexes = lines(
        "SELECT indexdef FROM pg_indexes WHERE schemaname = 'public' AND indexname NOT LIKE '%_pkey' "
        "AND indexname NOT LIKE '%_key' ORDER BY indexname");
    // Plain lookup indexes sit beside unique indexes on lower(...) of domain names, of (domain_id,
    // username) and of alias (source, destination). The lower ones reject names that differ only
    // in letter case in UniquenessRules.
    std::vector<std::string> wantIndexes = {
        "CREATE INDEX idx_aliases_domain ON public.aliases USING btree (domain_id)",
        "CREATE INDEX idx_aliases_source ON public.aliases USING btree (source)",
        "CREATE UNIQUE INDEX idx_aliases_source_lower ON public.aliases USING btree (lower((source)::text), "
        "lower((destination)::text))",
        "CREATE INDEX idx_audit_actor ON public.audit_logs USING btree (actor)",
        "CREATE INDEX idx_audit_timestamp ON public.audit_logs USING btree (\"timestamp\" DESC)",
        "CREATE INDEX idx_domains_name ON public.domains USING btree (name)",
        "CREATE UNIQUE INDEX idx_domains_name_lower ON public.domains USING btree (lower((name)::text))",
        "CREATE INDEX idx_mailboxes_domain ON public.mailboxes USING btree (domain_id)",
        "CREATE INDEX idx_mailboxes_user ON public.mailboxes USING btree (username)",
        "CREATE UNIQUE INDEX idx_mailboxes_user_lower ON public.mailboxes USING btree (domain_id, "
        "lower((username)::text))",
        "CREATE INDEX idx_send_rate_log_date ON public.send_rate_log USING btree (send_date)",
        "CREATE INDEX idx_spam_whitelist_type ON public.spam_whitelist USING btree (entry_type)",
    };
    EXPECT_EQ(indexes, wantIndexes);
}

TEST_F(SchemaTest, StatementListShapeAndComments) {
    // schemaStatements is the ordered list that builds the schema: 24 statements, the first two
    // carrying the override comments, and the singleton seed rows at indices 5, 9 and 11. Adding
    // or removing a statement shifts these positions and the count.
    const auto& statements = schemaStatements();
    ASSERT_EQ(statements.size(), 24u);
    EXPECT_NE(statements[0].find("-- Per-domain overrides (NULL = inherit from domain_defaults)"), std::string::npos);
    EXPECT_NE(statements[1].find("-- Per-mailbox overrides (NULL = inherit from mailbox_defaults)"), std::string::npos);
    EXPECT_EQ(statements[5], "INSERT INTO global_config (id) VALUES (1)");
    EXPECT_EQ(statements[9], "INSERT INTO domain_defaults (id) VALUES (1)");
    EXPECT_EQ(statements[11], "INSERT INTO mailbox_defaults (id) VALUES (1)");
    // Once the schema is in place, public holds 10 tables.
    EXPECT_EQ(lines("SELECT count(*)::text FROM pg_tables WHERE schemaname = 'public'"),
              std::vector<std::string>{"10"});
}

TEST_F(SchemaTest, ViewColumnsInOrder) {
    // Returns a view's columns in declared order, read from information_schema; the view name is
    // pasted into the SQL text.
    auto columns = [&](const char* view) {
        return lines(std::string("SELECT column_name FROM information_schema.columns WHERE table_name = '") + view +
                     "' ORDER BY ordinal_position");
    };
    // Exact lists, so a column added, removed or moved in either view fails here.
    EXPECT_EQ(columns("effective_mailbox_config"),
              (std::vector<std::string>{
                  "mailbox_id", "mailbox_username", "domain_id", "domain_name", "quota_bytes", "enabled_smtp",
                  "enabled_imap", "enabled_pop3", "max_send_per_day", "max_recipients_per_message",
                  "message_size_limit", "spam_threshold", "spam_action", "auto_junk_threshold", "vacation_enabled",
                  "vacation_message", "forward_to", "forward_keep_copy", "require_tls_client", "clamav_action",
                  "greylisting_enabled", "require_tls_inbound", "dkim_enabled", "spf_policy", "dmarc_policy",
                  "mailbox_active", "domain_active"}));
    EXPECT_EQ(columns("effective_domain_config"),
              (std::vector<std::string>{"domain_id", "domain_name", "outgoing_ip", "quota_total_bytes",
                                        "max_mailboxes", "max_aliases", "message_size_limit", "dkim_enabled",
                                        "spf_policy", "dmarc_policy", "spam_threshold", "spam_action",
                                        "clamav_action", "greylisting_enabled", "require_tls_inbound", "active"}));
}

// For each singleton the test checks three things: exactly one seeded row whose values match want
// as JSON, an updated_at that is set, and a second row refused by the id = 1 check.
TEST_F(SchemaTest, SingletonsHoldOneRowOfDefaultsAndRefuseAnother) {
    struct Case {
        const char* table;
        const char* want;  // the row without updated_at
    } cases[] = {
        {"global_config",
         R"({"id":1,"message_size_limit":26214400,"max_smtpd_connections":100,"max_smtpd_rate_per_min":30,
             "relay_networks":"127.0.0.0/8","tls_min_version":"1.2","cipher_policy":"modern","spam_remote_host":"",
             "spam_remote_port":783,"spam_remote_network":"","dnsbl_enabled":false,"dnsbl_zones":"zen.spamhaus.org",
             "greylist_enabled":false,"greylist_delay_seconds":300,"greylist_max_age_days":35})"},
        {"domain_defaults",
         R"({"id":1,"quota_total_bytes":0,"max_mailboxes":0,"max_aliases":0,"message_size_limit":null,
             "dkim_enabled":false,"spf_policy":"softfail","dmarc_policy":"none","spam_threshold":5,
             "spam_action":"tag","clamav_action":"reject","greylisting_enabled":false,"require_tls_inbound":false})"},
        {"mailbox_defaults",
         R"({"id":1,"quota_bytes":1073741824,"enabled_smtp":true,"enabled_imap":true,"enabled_pop3":false,
             "max_send_per_day":500,"max_recipients_per_message":100,"message_size_limit":null,
             "spam_threshold":null,"spam_action":null,"auto_junk_threshold":5,"vacation_enabled":false,
             "vacation_message":"","forward_to":"","forward_keep_copy":true,"require_tls_client":false})"},
    };
    for (const auto& c : cases) {
        std::string table = c.table;
        // to_jsonb(t) turns the whole row into an object, and - 'updated_at' removes the one key
        // whose value depends on when the row was made. Both sides are parsed before comparing, so
        // key order and whitespace in want don't matter.
        auto rows = lines("SELECT (to_jsonb(t) - 'updated_at')::text FROM " + table + " t");
        ASSERT_EQ(rows.size(), 1u) << table;
        EXPECT_EQ(nlohmann::json::parse(rows[0]), nlohmann::json::parse(c.want)) << table;
        // updated_at is checked only for being set, since its value varies.
        EXPECT_EQ(lines("SELECT (updated_at IS NOT NULL)::text FROM " + table), std::vector<std::string>{"true"});

        // id 2 breaks CHECK (id = 1), giving SQLSTATE 23514 and a message naming <table>_id_check.
        auto second = pool()->exec("INSERT INTO " + table + " (id) VALUES (2)");
        ASSERT_FALSE(second) << table;
        EXPECT_EQ(second.error().code, "23514") << table;
        // Error messages take the form "ERROR: <server text> (SQLSTATE <code>)".
        EXPECT_EQ(second.error().message, "ERROR: new row for relation \"" + table +
                                              "\" violates check constraint \"" + table + "_id_check\" (SQLSTATE 23514)");
    }
}

TEST_F(SchemaTest, DeletingADomainCascades) {
    // The test relies on serial ids starting at 1: the domains get 1 and 2, the mailboxes a, b, c
    // get 1 to 3. So rate rows 1:3 and 2:1 belong to gone.example's mailboxes, and 3:7 to
    // kept.example's.
    execSql(R"SQL(
        INSERT INTO domains (name) VALUES ('gone.example'), ('kept.example');
        INSERT INTO mailboxes (domain_id, username, password) VALUES (1, 'a', 'x'), (1, 'b', 'x'), (2, 'c', 'x');
        INSERT INTO aliases (domain_id, source, destination) VALUES (1, 'x@gone.example', 'a@gone.example'),
                                                                    (2, 'y@kept.example', 'c@kept.example');
        INSERT INTO send_rate_log (mailbox_id, send_count) VALUES (1, 3), (2, 1), (3, 7);
    )SQL");
    auto deleted = pool()->execCount("DELETE FROM domains WHERE name = $1", Params().text("gone.example"));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted, 1);
    EXPECT_EQ(lines("SELECT string_agg(username, ',') FROM mailboxes"), std::vector<std::string>{"c"});
    EXPECT_EQ(lines("SELECT string_agg(source, ',') FROM aliases"), std::vector<std::string>{"y@kept.example"});
    EXPECT_EQ(lines("SELECT string_agg(mailbox_id || ':' || send_count, ',') FROM send_rate_log"),
              std::vector<std::string>{"3:7"});
}

TEST_F(SchemaTest, UniquenessRules) {
    // one.example and two.example get ids 1 and 2. The cases run in order on shared rows, so each
    // result depends on the ones before. The codes are SQLSTATEs: 23505 unique, 23514 check, 23503
    // foreign key.
    execSql("INSERT INTO domains (name) VALUES ('one.example'), ('two.example')");
    // alice may exist once per domain. 'ALICE' and 'Alice' clash through the lower(username) index
    // with domain_id. Neither alias key includes domain_id, so the same pair in domain 2 is
    // refused, and so is one differing only in case, while destination z is new. The same
    // whitelist value under another entry_type is a new key, 'host' fails the type check, and
    // domain 9 does not exist.
    struct Case {
        const char* sql;
        const char* code;  // "" = accepted
    } cases[] = {
        {"INSERT INTO mailboxes (domain_id, username, password) VALUES (1, 'alice', 'x')", ""},
        {"INSERT INTO mailboxes (domain_id, username, password) VALUES (2, 'alice', 'x')", ""},
        {"INSERT INTO mailboxes (domain_id, username, password) VALUES (1, 'alice', 'y')", "23505"},
        {"INSERT INTO domains (name) VALUES ('one.example')", "23505"},
        // Mail finds names in any letter case, so names that differ only in case are duplicates.
        {"INSERT INTO domains (name) VALUES ('One.Example')", "23505"},
        {"INSERT INTO mailboxes (domain_id, username, password) VALUES (1, 'ALICE', 'y')", "23505"},
        {"INSERT INTO mailboxes (domain_id, username, password) VALUES (2, 'Alice', 'y')", "23505"},
        {"INSERT INTO aliases (domain_id, source, destination) VALUES (1, 'a@one.example', 'x@else.example')", ""},
        {"INSERT INTO aliases (domain_id, source, destination) VALUES (1, 'a@one.example', 'y@else.example')", ""},
        {"INSERT INTO aliases (domain_id, source, destination) VALUES (2, 'a@one.example', 'x@else.example')", "23505"},
        {"INSERT INTO aliases (domain_id, source, destination) VALUES (1, 'A@One.example', 'X@else.Example')", "23505"},
        {"INSERT INTO aliases (domain_id, source, destination) VALUES (1, 'A@One.example', 'z@else.example')", ""},
        {"INSERT INTO spam_whitelist (entry_type, value) VALUES ('ip', '192.0.2.1')", ""},
        {"INSERT INTO spam_whitelist (entry_type, value) VALUES ('domain', '192.0.2.1')", ""},
        {"INSERT INTO spam_whitelist (entry_type, value) VALUES ('ip', '192.0.2.1')", "23505"},
        {"INSERT INTO spam_whitelist (entry_type, value) VALUES ('host', 'x')", "23514"},
        {"INSERT INTO tls_certs (hostname, cert_path, key_path) VALUES ('mx.example', '/c', '/k')", ""},
        {"INSERT INTO tls_certs (hostname, cert_path, key_path) VALUES ('mx.example', '/c2', '/k2')", "23505"},
        {"INSERT INTO mailboxes (domain_id, username, password) VALUES (9, 'nobody', 'x')", "23503"},
    };
    for (const auto& c : cases) {
        auto r = pool()->exec(c.sql);
        // An empty code requires success; r.error() in the message is read only when the
        // expectation fails.
        if (*c.code == '\0') {
            EXPECT_TRUE(r) << c.sql << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.sql;
            EXPECT_EQ(r.error().code, c.code) << c.sql << ": " << r.error().message;
        }
    }
    // alice already exists in domain 1 from the first case, so an exact repeat is refused; the
    // message names the plain UNIQUE constraint.
    auto twice = pool()->exec("INSERT INTO mailboxes (domain_id, username, password) VALUES (1, 'alice', 'z')");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message,
              "ERROR: duplicate key value violates unique constraint \"mailboxes_domain_id_username_key\" "
              "(SQLSTATE 23505)");
}

// Each case changes the seeded data inside a transaction that is rolled back afterwards,
// then reads one resolved value of domain 'example.org' or its mailbox 'alice'.
TEST_F(SchemaTest, ViewsResolveSettingsInOrderOfPrecedence) {
    // Seeded outside the per-case transactions, so every case sees domain 1 and its mailbox alice.
    execSql(R"SQL(
        INSERT INTO domains (name) VALUES ('example.org');
        INSERT INTO mailboxes (domain_id, username, password) VALUES (1, 'alice', 'x');
    )SQL");
    // Each chain is shown by setting one level, then that level plus the next higher one. For
    // example, with domain_defaults at 200 and domains at 300 the mailbox sees 300. With nothing
    // set, the size limit falls through to global_config's 26214400 and spam_threshold to
    // domain_defaults' 5. quota_bytes comes from mailboxes.quota, default 0, so
    // mailbox_defaults.quota_bytes never shows. The domain view ignores mailbox_defaults.
    struct Case {
        const char* setup;
        const char* view;    // "m": effective_mailbox_config, "d": effective_domain_config
        const char* column;
        const char* want;    // text form; "NULL" for none
    } cases[] = {
        // message size limit: mailbox -> mailbox defaults -> domain -> domain defaults -> global
        {"", "m", "message_size_limit", "26214400"},
        {"UPDATE global_config SET message_size_limit = 100", "m", "message_size_limit", "100"},
        {"UPDATE domain_defaults SET message_size_limit = 200", "m", "message_size_limit", "200"},
        {"UPDATE domain_defaults SET message_size_limit = 200; UPDATE domains SET message_size_limit = 300", "m",
         "message_size_limit", "300"},
        {"UPDATE domains SET message_size_limit = 300; UPDATE mailbox_defaults SET message_size_limit = 400", "m",
         "message_size_limit", "400"},
        {"UPDATE mailbox_defaults SET message_size_limit = 400; UPDATE mailboxes SET message_size_limit = 500", "m",
         "message_size_limit", "500"},
        // spam threshold and action: mailbox -> mailbox defaults -> domain -> domain defaults
        {"", "m", "spam_threshold", "5"},
        {"UPDATE domains SET spam_threshold = 7", "m", "spam_threshold", "7"},
        {"UPDATE domains SET spam_threshold = 7; UPDATE mailbox_defaults SET spam_threshold = 6", "m",
         "spam_threshold", "6"},
        {"UPDATE mailbox_defaults SET spam_threshold = 6; UPDATE mailboxes SET spam_threshold = 9.5", "m",
         "spam_threshold", "9.5"},
        {"", "m", "spam_action", "tag"},
        {"UPDATE domains SET spam_action = 'discard'", "m", "spam_action", "discard"},
        {"UPDATE domains SET spam_action = 'discard'; UPDATE mailbox_defaults SET spam_action = 'reject'", "m",
         "spam_action", "reject"},
        {"UPDATE mailbox_defaults SET spam_action = 'reject'; UPDATE mailboxes SET spam_action = 'junk'", "m",
         "spam_action", "junk"},
        // mailbox-only settings: mailbox -> mailbox defaults
        {"", "m", "enabled_smtp", "t"},
        {"UPDATE mailbox_defaults SET enabled_smtp = false", "m", "enabled_smtp", "f"},
        {"UPDATE mailbox_defaults SET enabled_smtp = false; UPDATE mailboxes SET enabled_smtp = true", "m",
         "enabled_smtp", "t"},
        {"", "m", "enabled_pop3", "f"},
        {"", "m", "max_send_per_day", "500"},
        {"UPDATE mailboxes SET max_send_per_day = 2", "m", "max_send_per_day", "2"},
        {"", "m", "max_recipients_per_message", "100"},
        {"", "m", "auto_junk_threshold", "5"},
        {"", "m", "forward_to", ""},
        {"UPDATE mailboxes SET forward_to = 'x@else.example'", "m", "forward_to", "x@else.example"},
        {"", "m", "forward_keep_copy", "t"},
        {"", "m", "require_tls_client", "f"},
        // the quota is the mailbox's own; its default is not consulted
        {"UPDATE mailbox_defaults SET quota_bytes = 5", "m", "quota_bytes", "0"},
        {"UPDATE mailboxes SET quota = 42", "m", "quota_bytes", "42"},
        // domain-level settings seen from the mailbox: domain -> domain defaults
        {"", "m", "clamav_action", "reject"},
        {"UPDATE domains SET clamav_action = 'tag'", "m", "clamav_action", "tag"},
        {"UPDATE domains SET dkim_enabled = true", "m", "dkim_enabled", "t"},
        {"UPDATE domain_defaults SET spf_policy = 'fail'", "m", "spf_policy", "fail"},
        {"UPDATE domains SET dmarc_policy = 'reject'", "m", "dmarc_policy", "reject"},
        {"UPDATE domains SET greylisting_enabled = true", "m", "greylisting_enabled", "t"},
        {"UPDATE domains SET require_tls_inbound = true", "m", "require_tls_inbound", "t"},
        {"UPDATE domains SET active = false", "m", "domain_active", "f"},
        {"UPDATE mailboxes SET active = false", "m", "mailbox_active", "f"},
        {"", "m", "domain_name", "example.org"},
        // the domain view: domain -> domain defaults (-> global for the size limit)
        {"", "d", "message_size_limit", "26214400"},
        {"UPDATE domain_defaults SET message_size_limit = 200", "d", "message_size_limit", "200"},
        {"UPDATE domain_defaults SET message_size_limit = 200; UPDATE domains SET message_size_limit = 300", "d",
         "message_size_limit", "300"},
        {"UPDATE mailbox_defaults SET message_size_limit = 400", "d", "message_size_limit", "26214400"},
        {"", "d", "quota_total_bytes", "0"},
        {"UPDATE domains SET quota_total_bytes = 9", "d", "quota_total_bytes", "9"},
        {"UPDATE domain_defaults SET max_mailboxes = 3", "d", "max_mailboxes", "3"},
        {"UPDATE domains SET max_aliases = 4", "d", "max_aliases", "4"},
        {"", "d", "spam_threshold", "5"},
        {"UPDATE domains SET spam_action = 'discard'", "d", "spam_action", "discard"},
        {"", "d", "outgoing_ip", ""},
        {"UPDATE domains SET outgoing_ip = '192.0.2.7'", "d", "outgoing_ip", "192.0.2.7"},
        {"", "d", "active", "t"},
    };
    // One connection is held for the whole loop, so begin, setup, query and rollback all run on
    // the same session. Each rollback restores the seeded state for the next case.
    auto conn = pool()->acquire();
    ASSERT_TRUE(conn);
    for (const auto& c : cases) {
        std::string label = std::string(c.view) + "." + c.column + " after [" + c.setup + "]";
        auto tx = Transaction::begin(**conn);
        ASSERT_TRUE(tx) << tx.error().message;
        if (*c.setup != '\0') {
            // execScript is used because some setups hold two statements separated by ';'.
            ASSERT_TRUE((*conn)->execScript(c.setup)) << label;
        }
        // 'm' cases read alice's row and 'd' cases read example.org's row.
        std::string view = *c.view == 'm' ? "effective_mailbox_config WHERE mailbox_username = 'alice'"
                                          : "effective_domain_config WHERE domain_name = 'example.org'";
        auto r = (*conn)->queryRow(std::string("SELECT ") + c.column + " FROM " + view);
        ASSERT_TRUE(r) << label << ": " << r.error().message;
        // A NULL value compares as "NULL"; other values use their text form, so booleans read t or
        // f and 9.5 stays 9.5.
        EXPECT_EQ(r->isNull(0, 0) ? "NULL" : r->text(0, 0), c.want) << label;
        // Asserted because a failed rollback would carry this case's changes into the later cases.
        ASSERT_TRUE(tx->rollback());
    }
}

// A database made before names were compared in any case: the name indexes are made when
// the schema is applied, or at start-up; rows that already differ only in case keep the
// unique index from being built but not the start, and the lookups keep an index.
TEST_F(SchemaTest, NameIndexesOnAnExistingDatabase) {
    // Dropping the three case-folding indexes gives a database without them.
    const std::string dropNameIndexes =
        "DROP INDEX idx_domains_name_lower; DROP INDEX idx_mailboxes_user_lower; DROP INDEX idx_aliases_source_lower";
    // Lists every index with 'lower' in its name, tagged ' unique' when it is unique;
    // idx_domains_name_lower_plain matches too and shows without the tag.
    const std::string nameIndexes =
        "SELECT indexname || CASE WHEN indexdef LIKE 'CREATE UNIQUE%' THEN ' unique' ELSE '' END FROM pg_indexes "
        "WHERE schemaname = 'public' AND indexname LIKE '%lower%' ORDER BY indexname";
    const std::vector<std::string> allUnique = {"idx_aliases_source_lower unique", "idx_domains_name_lower unique",
                                                "idx_mailboxes_user_lower unique"};
    execSql(dropNameIndexes);
    // Applying the schema to an existing database rebuilds all three as unique indexes.
    ASSERT_TRUE(InitializeSchema(*pool()));
    EXPECT_EQ(lines(nameIndexes), allUnique);

    execSql(dropNameIndexes);
    // Two domain names equal except for letter case keep the unique lower(name) index from being
    // built.
    execSql("INSERT INTO domains (name) VALUES ('dup.example'), ('Dup.Example')");
    // ensureNameIndexes still succeeds. It returns one note for the domain names and builds the
    // non-unique idx_domains_name_lower_plain instead, while the other two indexes become unique.
    auto notes = ensureNameIndexes(*pool());
    ASSERT_TRUE(notes) << notes.error().message;
    ASSERT_EQ(notes->size(), 1u);
    EXPECT_TRUE((*notes)[0].starts_with("domain names differ only in letter case in existing rows (")) << (*notes)[0];
    EXPECT_EQ(lines(nameIndexes), (std::vector<std::string>{"idx_aliases_source_lower unique",
                                                            "idx_domains_name_lower_plain",
                                                            "idx_mailboxes_user_lower unique"}));
    EXPECT_TRUE(InitializeSchema(*pool())) << "the setup wizard goes on too";

    // Once the duplicate is gone, a further run gives no notes, and the unique index replaces the
    // plain one, which drops out of the list.
    execSql("DELETE FROM domains WHERE name = 'Dup.Example'");
    notes = ensureNameIndexes(*pool());
    ASSERT_TRUE(notes) << notes.error().message;
    EXPECT_TRUE(notes->empty());
    EXPECT_EQ(lines(nameIndexes), allUnique);
}

TEST_F(SchemaTest, InitializeSchemaAgainChangesNothing) {
    // A changed singleton value survives a second InitializeSchema, so the seed rows are not
    // written over existing data.
    execSql("UPDATE global_config SET cipher_policy = 'custom'");
    ASSERT_TRUE(InitializeSchema(*pool()));
    EXPECT_EQ(lines("SELECT cipher_policy FROM global_config"), std::vector<std::string>{"custom"});
}

// Adds nothing to the base fixture, so each test starts on a database without the schema.
class SchemaBootstrapTest : public twql::test::DatabaseTest {};

// Before the setup wizard has made the schema, start-up finds nothing to index.
TEST_F(SchemaBootstrapTest, NameIndexesWaitForTheSchema) {
    // With no tables, ensureNameIndexes returns an empty note list and creates nothing; public
    // still holds 0 tables.
    auto notes = ensureNameIndexes(*pool());
    ASSERT_TRUE(notes) << notes.error().message;
    EXPECT_TRUE(notes->empty());
    auto tables = pool()->queryRow("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'");
    ASSERT_TRUE(tables);
    EXPECT_EQ(tables->int64(0, 0), 0);
}

// Only `domains` decides: with it present nothing else is created, even though all else is
// missing; the name indexes that the incomplete tables cannot carry are noted and skipped.
TEST_F(SchemaBootstrapTest, ExistingDomainsTableMeansDone) {
    execSql("CREATE TABLE domains (id INT)");
    // A domains table with only an id column is enough for InitializeSchema to create nothing
    // further.
    auto done = InitializeSchema(*pool());
    ASSERT_TRUE(done) << done.error().message;
    auto notes = ensureNameIndexes(*pool());
    ASSERT_TRUE(notes) << notes.error().message;
    // Each of the three name indexes is skipped with a note, since the tables and columns it needs
    // are missing.
    EXPECT_EQ(notes->size(), 3u);
    auto tables = pool()->queryRow("SELECT string_agg(tablename, ',') FROM pg_tables WHERE schemaname = 'public'");
    ASSERT_TRUE(tables);
    EXPECT_EQ(tables->text(0, 0), "domains");
}

// The statements run in one transaction: a failure leaves no half-made schema that a later
// run would take for a ready one.
TEST_F(SchemaBootstrapTest, FailingStatementStopsTheRunAndIsReturned) {
    execSql("CREATE TABLE audit_logs (id INT)");  // statement 4 will collide
    // The collision aborts the run with SQLSTATE 42P07 and the server's text. The tables made by
    // earlier statements are gone afterwards, leaving only the audit_logs made by the test.
    auto done = InitializeSchema(*pool());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "ERROR: relation \"audit_logs\" already exists (SQLSTATE 42P07)");
    EXPECT_EQ(done.error().code, "42P07");
    auto tables = pool()->queryRow(
        "SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE schemaname = 'public'");
    ASSERT_TRUE(tables);
    EXPECT_EQ(tables->text(0, 0), "audit_logs");
}

}  // namespace
