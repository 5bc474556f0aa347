// The whole reconcile in-process, with stand-in tools and a temporary host root: the log
// of a good run and of a run failing at a chosen step, what validation failures put back,
// the time limit, the settings read afresh from the environment file, and master.cf after
// repeated runs with every filter combination.
#include "mailconf/reconcile.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "golden.h"
#include "mailconf/postfix_main_cf.h"
#include "mailconf/reconcile_inputs.h"
#include "mailconf/tool_limit.h"
#include "support/fake_tools.h"
#include "support/temp_root.h"

namespace twql::mailconf {
namespace {

using test::FakeTools;
using test::TempRoot;
using Lines = std::vector<std::string>;

const std::vector<std::string> kStepNames = {
    "Dovecot: write SQL auth config",
    "Dovecot: write auth drop-in",
    "Dovecot: write mail location",
    "Dovecot: write master service sockets",
    "Dovecot: write SSL config",
    "Postfix: create SQL lookup dir",
    "Postfix: write virtual_domains lookup",
    "Postfix: write virtual_mailboxes lookup",
    "Postfix: write virtual_aliases lookup",
    "Postfix: apply main.cf settings",
    "Postfix: rewrite submission (587) + smtps (465)",
    "Postfix: add policyd-spf service to master.cf",
    "Postfix: add spampd reinjection service to master.cf",
    "Postgrey: write daemon options + whitelist files",
    "OpenDKIM: write config files",
    "OpenDMARC: write config",
    "Postfix: validate main.cf + master.cf",
    "Dovecot: validate config",
    "Dovecot: reload",
    "Postfix: reload",
    "OpenDKIM: reload",
    "OpenDMARC: reload",
    "Postgrey: enable + reload",
};

using reconcile_inputs::kEnv;
using reconcile_inputs::kMaster;

class ReconcileRun : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the stand-ins: the host's own mail tools must not answer.
        ::setenv("PATH", tools.dir().c_str(), 1);
        for (const char* tool : {"postconf", "postfix", "doveconf", "systemctl"}) tools.add(tool);
        root.write("etc/tarnwell-quayline/.env", kEnv);
        root.write("etc/postfix/master.cf", kMaster);
    }
    void TearDown() override {
        setToolTimeLimit(std::chrono::seconds(120));
    }

    Result<void> reconcile() {
        log.clear();
        return Reconcile([this](std::string_view line) { log.emplace_back(line); });
    }
    bool exists(const std::string& rel) const { return std::filesystem::exists(root.path() / rel); }

public:  // the case tables below break things through these
    TempRoot root;
    FakeTools tools;
    Lines log;
};

Lines successLog() {
    Lines lines;
    for (const std::string& name : kStepNames) {
        lines.push_back("  → " + name);
        lines.push_back("    ✓");
    }
    return lines;
}

TEST_F(ReconcileRun, GoodRunLogs46LinesAndRunsEachToolOnce) {
    ASSERT_TRUE(reconcile());
    EXPECT_EQ(log, successLog());

    PostfixMainInputs main;
    main.mailBaseDir = "/var/mail/vhosts";
    std::vector<std::string> postconf = postfixMainArgs(main, false);
    using Calls = std::vector<std::pair<std::string, std::vector<std::string>>>;
    EXPECT_EQ(tools.allCalls(), (Calls{
                                    {"postconf", postconf},
                                    {"postfix", {"check"}},
                                    {"doveconf", {"-n"}},
                                    {"systemctl", {"reload-or-restart", "dovecot"}},
                                    {"postfix", {"reload"}},
                                }));
    for (const char* file : {"virtual_domains.cf", "virtual_mailboxes.cf", "virtual_aliases.cf"})
        EXPECT_EQ(root.read(std::string("etc/postfix/sql/") + file),
                  golden::read(std::string("postfix/") + file));
    for (const char* file : {"etc/dovecot/dovecot-sql.conf.ext", "etc/dovecot/conf.d/10-auth.conf",
                             "etc/dovecot/conf.d/10-mail.conf", "etc/dovecot/conf.d/10-master.conf",
                             "etc/dovecot/conf.d/10-ssl.conf"})
        EXPECT_TRUE(exists(file)) << file;
    EXPECT_NE(root.read("etc/postfix/master.cf").find("\nsubmission inet n"), std::string::npos);
}

TEST_F(ReconcileRun, FailureAtAStepLogs2kLinesAndRunsNothingAfterIt) {
    struct Case {
        size_t step;  // 1-based
        std::function<void(ReconcileRun&)> breakIt;
        std::string error;  // after "STEP NAME: "; empty: not compared
    } cases[] = {
        {1, [](ReconcileRun& t) { std::filesystem::create_directories(t.root.path() / "etc/dovecot/dovecot-sql.conf.ext"); }, ""},
        {7, [](ReconcileRun& t) { std::filesystem::create_directories(t.root.path() / "etc/postfix/sql/virtual_domains.cf"); }, ""},
        {10, [](ReconcileRun& t) { t.tools.respond("postconf", "", "postconf: fatal: no main.cf\n", 1); },
         "postconf: postconf: fatal: no main.cf: exit status 1"},
        {17, [](ReconcileRun& t) { t.tools.setBody("postfix", "[[ $1 == check ]] && { echo 'postfix: fatal: bad master.cf' >&2; exit 1; }; exit 0"); },
         "postfix check: exit status 1: postfix: fatal: bad master.cf"},
        {18, [](ReconcileRun& t) { t.tools.respond("doveconf", "", "doveconf: Fatal: Error in configuration file\n", 89); },
         "doveconf -n: exit status 89: doveconf: Fatal: Error in configuration file"},
        {19, [](ReconcileRun& t) { t.tools.respond("systemctl", "", "Failed to reload dovecot.service\n", 1); },
         "systemctl reload-or-restart dovecot: exit status 1: Failed to reload dovecot.service"},
        {20, [](ReconcileRun& t) { t.tools.setBody("postfix", "[[ $1 == reload ]] && { echo 'postfix/postfix-script: fatal: the Postfix mail system is not running'; exit 1; }; exit 0"); },
         "postfix reload: exit status 1: postfix/postfix-script: fatal: the Postfix mail system is not running"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("step " + std::to_string(c.step));
        TearDown();
        root.renew();
        SetUp();
        for (const char* tool : {"postconf", "postfix", "doveconf", "systemctl"}) tools.respond(tool, "");
        tools.clearCalls();
        c.breakIt(*this);

        auto done = reconcile();
        ASSERT_FALSE(done);
        const std::string& name = kStepNames[c.step - 1];
        ASSERT_EQ(log.size(), 2 * c.step);
        Lines before = successLog();
        before.resize(2 * c.step - 2);
        EXPECT_EQ(Lines(log.begin(), log.end() - 2), before);
        EXPECT_EQ(log[2 * c.step - 2], "  → " + name);
        EXPECT_EQ(done.error().message.substr(0, name.size() + 2), name + ": ");
        std::string stepError = done.error().message.substr(name.size() + 2);
        EXPECT_EQ(log.back(), "    ✗ " + stepError);
        if (!c.error.empty()) {
            EXPECT_EQ(stepError, c.error);
        }
        for (const auto& [tool, args] : tools.allCalls()) {
            if (c.step < 19) {
                EXPECT_NE(tool, "systemctl");
            }
            if (c.step < 20) {
                EXPECT_NE(args, std::vector<std::string>{"reload"});
            }
        }
    }
}

TEST_F(ReconcileRun, FailureBeforeBothChecksPassedPutsBackEveryFileTheRunWrote) {
    struct Case {
        const char* name;
        std::function<void(ReconcileRun&)> breakIt;
        std::string error;
    } cases[] = {
        // A writing step that fails leaves nothing half-written for the next restart either.
        {"postconf -e", [](ReconcileRun& t) { t.tools.respond("postconf", "", "postconf: fatal: open main.cf\n", 1); },
         "Postfix: apply main.cf settings: postconf: postconf: fatal: open main.cf: exit status 1"},
        {"postfix check", [](ReconcileRun& t) {
             t.tools.setBody("postfix", "[[ $1 == check ]] && { echo 'postfix/postfix-script: fatal: bad smtpd'; exit 1; }; exit 0");
         },
         "Postfix: validate main.cf + master.cf: postfix check: exit status 1: postfix/postfix-script: fatal: bad smtpd"},
        {"doveconf -n", [](ReconcileRun& t) { t.tools.respond("doveconf", "", "doveconf: Fatal: bad 10-auth.conf\n", 89); },
         "Dovecot: validate config: doveconf -n: exit status 89: doveconf: Fatal: bad 10-auth.conf"},
        {"postfix check hanging", [](ReconcileRun& t) {
             setToolTimeLimit(std::chrono::seconds(1));
             t.tools.setBody("postfix", "[[ $1 == check ]] && /bin/sleep 30; exit 0");
         },
         "Postfix: validate main.cf + master.cf: postfix check: timed out after 1s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        root.renew();
        SetUp();
        for (const char* tool : {"postconf", "postfix", "doveconf", "systemctl"}) tools.respond(tool, "");
        // Files from an earlier run, and postconf changing main.cf as the real one does.
        root.write("etc/postfix/main.cf", "myhostname = old.example\n", 0644);
        root.write("etc/dovecot/conf.d/10-auth.conf", "# earlier auth\n", 0600);
        tools.setBody("postconf", "echo 'changed by postconf' > \"$TWQL_ROOT/etc/postfix/main.cf\"");
        c.breakIt(*this);
        tools.clearCalls();

        auto done = reconcile();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message, c.error);
        EXPECT_EQ(root.read("etc/postfix/master.cf"), kMaster);
        EXPECT_EQ(root.read("etc/postfix/main.cf"), "myhostname = old.example\n");
        EXPECT_EQ(root.read("etc/dovecot/conf.d/10-auth.conf"), "# earlier auth\n");
        EXPECT_EQ(std::filesystem::status(root.path() / "etc/dovecot/conf.d/10-auth.conf").permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        for (const char* gone : {"etc/postfix/sql/virtual_domains.cf", "etc/postfix/sql/virtual_mailboxes.cf",
                                 "etc/postfix/sql/virtual_aliases.cf", "etc/dovecot/dovecot-sql.conf.ext",
                                 "etc/dovecot/conf.d/10-mail.conf", "etc/dovecot/conf.d/10-master.conf",
                                 "etc/dovecot/conf.d/10-ssl.conf"})
            EXPECT_FALSE(exists(gone)) << gone;
        for (const auto& [tool, args] : tools.allCalls()) {
            EXPECT_NE(tool, "systemctl");
            EXPECT_NE(args, std::vector<std::string>{"reload"});
        }
    }
}

TEST_F(ReconcileRun, FailedReloadKeepsTheCheckedFiles) {
    // Both checkers passed and Dovecot may already run the new files: nothing is put back.
    for (const char* tool : {"postconf", "postfix", "doveconf", "systemctl"}) tools.respond(tool, "");
    tools.setBody("postfix", "[[ $1 == reload ]] && exit 1; exit 0");
    root.write("etc/dovecot/conf.d/10-auth.conf", "# earlier auth\n", 0600);
    auto done = reconcile();
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().message.starts_with("Postfix: reload: ")) << done.error().message;
    EXPECT_NE(root.read("etc/dovecot/conf.d/10-auth.conf"), "# earlier auth\n");
    EXPECT_TRUE(exists("etc/dovecot/conf.d/10-ssl.conf"));
    EXPECT_TRUE(exists("etc/postfix/sql/virtual_domains.cf"));
}

TEST_F(ReconcileRun, UploadedPairOfPostfixsHostNameIsConfigured) {
    const std::string up = "/etc/tarnwell-quayline/tls/uploaded/mail.example.org/";
    const std::string own = "/etc/tarnwell-quayline/tls/";
    // The services present Postfix's myhostname, whatever the machine's own name is.
    root.write("etc/postfix/main.cf", "# Debian\nmyhostname =\n    mail.example.org\nmydestination = $myhostname\n");
    for (const std::string& file : {up + "cert.pem", up + "key.pem", own + "cert.pem", own + "key.pem"})
        root.write(file.substr(1), "pem");
    root.write("etc/tarnwell-quayline/tls/uploaded/other.example.org/cert.pem", "pem");
    root.write("etc/tarnwell-quayline/tls/uploaded/other.example.org/key.pem", "pem");

    auto applied = reconcileForTLS([](std::string_view) {});
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(applied->hostname, "mail.example.org");
    EXPECT_EQ(applied->cert.certPath, up + "cert.pem");
    EXPECT_EQ(applied->cert.keyPath, up + "key.pem");
    const auto args = tools.calls("postconf").back();
    EXPECT_NE(std::find(args.begin(), args.end(), "smtpd_tls_cert_file = " + up + "cert.pem"), args.end());
    EXPECT_NE(std::find(args.begin(), args.end(), "smtpd_tls_key_file = " + up + "key.pem"), args.end());
    std::string ssl = root.read("etc/dovecot/conf.d/10-ssl.conf");
    EXPECT_NE(ssl.find("ssl_cert = <" + up + "cert.pem\n"), std::string::npos) << ssl;
    EXPECT_NE(ssl.find("ssl_key  = <" + up + "key.pem\n"), std::string::npos) << ssl;

    // Without a pair of its own name the default pair stays in use.
    root.write("etc/postfix/main.cf", "myhostname = mail.example.net\n");
    applied = reconcileForTLS([](std::string_view) {});
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->hostname, "mail.example.net");
    EXPECT_EQ(applied->cert.certPath, own + "cert.pem");
}

TEST_F(ReconcileRun, MailBaseDirWithConfigurationSyntaxFailsBeforeAnyStep) {
    for (const char* dir : {"/var/mail/o'brien", "/var/mail/%d", "/srv/$x", "srv/mail"}) {
        SCOPED_TRACE(dir);
        root.write("etc/tarnwell-quayline/.env", kEnv + "MAIL_BASE_DIR=" + dir + "\n");
        tools.clearCalls();
        auto done = reconcile();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message,
                  "MAIL_BASE_DIR: must be an absolute path of letters, digits, '.', '_', '-' and '/'");
        EXPECT_TRUE(log.empty());
        EXPECT_TRUE(tools.allCalls().empty());
        EXPECT_FALSE(exists("etc/dovecot"));
    }
}

TEST_F(ReconcileRun, SettingsComeFromTheEnvironmentFileOfEachRun) {
    ::setenv("DATABASE_URL", "postgres://env:env@elsewhere/envdb", 1);
    ::setenv("MAIL_BASE_DIR", "/from/environment", 1);
    ASSERT_TRUE(reconcile());
    EXPECT_NE(root.read("etc/postfix/sql/virtual_domains.cf").find("hosts = localhost\nuser = mailuser\n"),
              std::string::npos);
    EXPECT_EQ(tools.calls("postconf").back()[5], "virtual_mailbox_base = /from/environment");

    // Written while the server runs: used by the next run, no restart.
    root.write("etc/tarnwell-quayline/.env", kEnv + "MAIL_BASE_DIR=/srv/mail\n");
    ASSERT_TRUE(reconcile());
    EXPECT_EQ(tools.calls("postconf").back()[5], "virtual_mailbox_base = /srv/mail");

    // The port of the URL reaches the lookups.
    root.write("etc/tarnwell-quayline/.env", "DATABASE_URL=postgres://mailuser:s3cret@localhost:6543/mailserver\n");
    ASSERT_TRUE(reconcile());
    EXPECT_NE(root.read("etc/postfix/sql/virtual_aliases.cf").find("hosts = localhost:6543\n"), std::string::npos);

    ::unsetenv("DATABASE_URL");
    ::unsetenv("MAIL_BASE_DIR");
}

TEST_F(ReconcileRun, MissingDatabaseUrlFailsBeforeAnyStep) {
    ::unsetenv("DATABASE_URL");
    root.write("etc/tarnwell-quayline/.env", "MAIL_BASE_DIR=/srv/mail\n");
    tools.clearCalls();
    auto done = reconcile();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "parse DATABASE_URL: DATABASE_URL not set");
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(tools.allCalls().empty());
    EXPECT_FALSE(exists("etc/dovecot"));
    EXPECT_EQ(root.read("etc/postfix/master.cf"), kMaster);
}

TEST_F(ReconcileRun, CredentialNoFileCanCarryFailsTheFirstStepAndWritesNothing) {
    root.write("etc/tarnwell-quayline/.env", "DATABASE_URL=postgres://mailuser:hunter%0Azebra@localhost/mailserver\n");
    auto done = reconcile();
    ASSERT_FALSE(done);
    EXPECT_EQ(log.size(), 2u);
    EXPECT_NE(done.error().message.find("database password"), std::string::npos) << done.error().message;
    EXPECT_EQ(done.error().message.find("zebra"), std::string::npos) << "the secret is echoed";
    EXPECT_FALSE(exists("etc/dovecot/dovecot-sql.conf.ext"));
    EXPECT_FALSE(exists("etc/postfix/sql"));
}

TEST_F(ReconcileRun, MasterCfSettlesAfterTheSecondRunForEveryFilterCombination) {
    for (bool cert : {false, true})
        for (bool spampd : {false, true})
            for (bool clamsmtpd : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "cert=" << cert << " spampd=" << spampd << " clamsmtpd=" << clamsmtpd);
                root.write("etc/postfix/master.cf", kMaster);
                std::filesystem::remove_all(root.path() / "etc/tarnwell-quayline/tls");
                if (cert) {
                    root.write("etc/tarnwell-quayline/tls/cert.pem", "cert");
                    root.write("etc/tarnwell-quayline/tls/key.pem", "key");
                }
                if (spampd) tools.add("spampd");
                else tools.remove("spampd");
                if (clamsmtpd) tools.add("clamsmtpd");
                else tools.remove("clamsmtpd");

                std::string after[3];
                for (std::string& text : after) {
                    ASSERT_TRUE(reconcile());
                    text = root.read("etc/postfix/master.cf");
                }
                EXPECT_EQ(after[1], after[2]);
                EXPECT_EQ(after[2].substr(0, kMaster.size()), kMaster);
                auto count = [&](const std::string& what) {
                    size_t n = 0;
                    for (size_t at = after[2].find(what); at != std::string::npos; at = after[2].find(what, at + 1)) ++n;
                    return n;
                };
                EXPECT_EQ(count("\nsubmission inet"), 1u);
                EXPECT_EQ(count("\nsmtps inet"), cert ? 1u : 0u);
                EXPECT_EQ(count("\npolicyd-spf  unix"), 1u);
                EXPECT_EQ(count("# twql-content-filter-reinject"), (spampd || clamsmtpd) ? 1u : 0u);
                EXPECT_EQ(count(" inet n  -       -       -       -       smtpd"), (spampd || clamsmtpd) ? 1u : 0u);
            }
}

}  // namespace
}  // namespace twql::mailconf
