// The system installer with stand-in tools under a temporary host root: the command
// sequence and log of both families, fatal and non-fatal failures, the waits, the vmail
// directory, the deploy hook and the family detection.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process.h"
#include "core/settings.h"
#include "setup/installer.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"
#include "support/temp_root.h"

using twql::setup::Installer;
using twql::test::FakeTools;
using twql::test::TempDir;
using twql::test::TempRoot;
using Calls = std::vector<std::pair<std::string, std::vector<std::string>>>;
using Lines = std::vector<std::string>;

namespace {

constexpr const char* kDebian = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n";
constexpr const char* kRocky =
    "NAME=\"Rocky Linux\"\nID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\nVERSION_ID=\"9.3\"\n";

class InstallerRun : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"apt-get", "debconf-set-selections", "cp", "postconf", "newaliases", "groupadd",
                                 "useradd", "chown", "chmod", "pg_isready", "sleep", "su", "systemctl", "dnf",
                                 "postgresql-setup", "bash"})
            tools.add(tool);
        tools.respond("apt-get", "apt line 1\napt line 2\n");
        // su: the role statement comes on standard input and is kept for the test.
        tools.setBody("su", "if [[ $2 == psql ]]; then cat > " + (root.path() / "psql-stdin").string() +
                                "; echo CREATE ROLE; else echo \"ran: $2\"; fi");
        twql::settings::replaceForTest({{"DATABASE_URL", "postgres://quayline:it%27s%20x@localhost:5432/quayline"}});
    }
    void TearDown() override {
        twql::settings::replaceForTest({});
    }

    Lines run(const std::string& osRelease, const std::string& dir, twql::Result<void>* result = nullptr) {
        if (!osRelease.empty()) root.write("etc/os-release", osRelease);
        Installer installer({dir, ":9443", [this](const std::string& host, const std::string& tlsDir) {
                                 generated.push_back(host + " " + tlsDir);
                                 return twql::Result<void>{};
                             }});
        Lines lines;
        auto r = installer.Run([&](std::string_view line) { lines.emplace_back(line); });
        if (result) *result = r;
        return lines;
    }
    std::string mapped(const std::string& logical) const { return (root.path() / logical.substr(1)).string(); }

    TempRoot root;
    FakeTools tools;
    std::vector<std::string> generated;
};

Lines stepLines(const std::string& name, Lines inner = {}) {
    Lines out = {"\n=== " + name + " ==="};
    out.insert(out.end(), inner.begin(), inner.end());
    out.push_back("✓ Done: " + name);
    return out;
}

void append(Lines& to, const Lines& more) { to.insert(to.end(), more.begin(), more.end()); }

// The log of the steps after the family steps, when everything succeeds.
Lines commonTail(const std::string& dir) {
    Lines out;
    append(out, stepLines("Writing certbot renewal deploy hook"));
    append(out, stepLines("Generating self-signed TLS certificate"));
    append(out, stepLines("Creating vmail user", {"Mail storage base: " + dir}));
    append(out, stepLines("Setting up database",
                          {"DB user: CREATE ROLE", "DB create: ran: psql -c \"CREATE DATABASE quayline OWNER quayline;\""}));
    append(out, stepLines("Starting services"));
    out.push_back("\n✓ Installation complete! Services starting...");
    return out;
}

// The renewal hook as written for a listener on the loopback address at port.
std::string hookOnLoopback(int port) {
    return fmt::format(
        "#!/bin/sh\n"
        "# Tarnwell Quayline certbot renewal hook — written by installer.\n"
        "# Triggers a mail-config reconcile after every automatic cert renewal.\n"
        "APIKEY=$(grep '^API_KEY=' /etc/tarnwell-quayline/.env 2>/dev/null | cut -d= -f2-)\n"
        "if [ -n \"$APIKEY\" ]; then\n"
        "  printf 'X-API-Key: %s\\n' \"$APIKEY\" | curl -sf -X POST -H @- "
        "http://127.0.0.1:{}/api/v1/system/reconcile || true\n"
        "fi\n",
        port);
}

// One row per supported family: the os-release it is detected from, the family's own
// steps in the log (the common ones follow) and the calls the run starts with. In the
// calls, "{root}" stands for the test root and "{host}" for this machine's name.
struct FamilyTranscript {
    std::string family;
    std::string osRelease;
    std::string dir;
    std::vector<std::pair<std::string, Lines>> familySteps;  // name, the lines it logs
    Calls leadingCalls;
    bool everyCall;  // the leading calls are all the run makes
};

const Lines kApt = {"apt line 1", "apt line 2"};  // the stand-in package tools' output
const Lines kDnf = {"dnf says"};

const FamilyTranscript kTranscripts[] = {
    {"debian",
     kDebian,
     "/srv/mail",
     {{"Updating package list", kApt},
      {"Installing PostgreSQL", kApt},
      {"Installing Postfix + PostgreSQL extension", kApt},
      {"Installing Dovecot + LMTP + PostgreSQL auth", kApt},
      {"Installing certbot", kApt},
      {"Installing postgrey (greylisting daemon)", kApt}},
     {
         {"apt-get", {"update", "-qq"}},
         {"apt-get", {"install", "-y", "-qq", "postgresql", "postgresql-client"}},
         {"systemctl", {"enable", "--now", "postgresql"}},
         {"debconf-set-selections", {}},
         {"debconf-set-selections", {}},
         {"apt-get", {"install", "-y", "-qq", "postfix", "postfix-pgsql", "libsasl2-modules"}},
         {"cp", {"{root}/etc/postfix/main.cf.proto", "{root}/etc/postfix/main.cf"}},
         {"postconf", {"-e", "myhostname = {host}", "setgid_group = postdrop", "mail_owner = postfix"}},
         {"newaliases", {}},
         {"apt-get", {"install", "-y", "-qq", "dovecot-core", "dovecot-imapd", "dovecot-pop3d", "dovecot-lmtpd",
                      "dovecot-pgsql"}},
         {"apt-get", {"install", "-y", "-qq", "certbot"}},
         {"apt-get", {"install", "-y", "-qq", "postgrey"}},
         {"groupadd", {"-g", "5000", "vmail"}},
         {"useradd", {"-g", "vmail", "-u", "5000", "vmail", "-d", "/srv/mail", "-m"}},
         {"chown", {"-R", "vmail:vmail", "{root}/srv/mail"}},
         {"chmod", {"750", "{root}/srv/mail"}},
         {"pg_isready", {"-q"}},
         {"su", {"-c", "psql", "postgres"}},
         {"su", {"-c", "psql -c \"CREATE DATABASE quayline OWNER quayline;\"", "postgres"}},
         {"su", {"-c", "psql -U quayline -h localhost quayline -c \"SELECT 1;\"", "postgres"}},
         {"systemctl", {"enable", "--now", "postgresql"}},
         {"systemctl", {"enable", "--now", "postfix"}},
         {"systemctl", {"enable", "--now", "dovecot"}},
     },
     true},
    {"rhel",
     kRocky,
     "/var/mail/vhosts",
     {{"Enabling EPEL repository (for certbot)", kDnf},
      {"Installing PostgreSQL server", kDnf},
      {"Initializing PostgreSQL data directory", {"Initializing database ... OK"}},
      {"Configuring pg_hba.conf for password auth", {}},
      {"Starting PostgreSQL", {}},
      {"Installing Postfix + PostgreSQL extension", kDnf},
      {"Installing Dovecot + PostgreSQL auth", kDnf},
      {"Installing certbot", kDnf},
      {"Installing postgrey (greylisting daemon)", kDnf}},
     {
         {"dnf", {"install", "-y", "epel-release"}},
         {"dnf", {"install", "-y", "postgresql-server", "postgresql"}},
         {"postgresql-setup", {"--initdb"}},
         {"chown", {"postgres:postgres", "{root}/var/lib/pgsql/data/pg_hba.conf"}},
         {"systemctl", {"enable", "--now", "postgresql"}},
         {"pg_isready", {"-q"}},
         {"dnf", {"install", "-y", "postfix", "postfix-pgsql", "cyrus-sasl", "cyrus-sasl-plain"}},
         {"postconf", {"-e", "myhostname = {host}"}},
         {"newaliases", {}},
         {"dnf", {"install", "-y", "dovecot", "dovecot-pgsql"}},
         {"dnf", {"install", "-y", "certbot"}},
         {"dnf", {"install", "-y", "postgrey"}},
         {"groupadd", {"-g", "5000", "vmail"}},
     },
     false},
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class InstallerTranscript : public InstallerRun, public ::testing::WithParamInterface<FamilyTranscript> {};

}  // namespace

TEST_P(InstallerTranscript, SequenceAndLog) {
    const FamilyTranscript& t = GetParam();
    std::string host = twql::setup::hostNameOrLocalhost();
    tools.respond("dnf", "dnf says\n");
    // Like the real one, it makes the data directory.
    tools.setBody("postgresql-setup", "mkdir -p " + mapped("/var/lib/pgsql/data") +
                                          "; printf '  Initializing database ... OK\\n\\n'");
    twql::Result<void> result;
    Lines log = run(t.osRelease, t.dir, &result);
    ASSERT_TRUE(result) << result.error().message;

    Lines want = {"Detected OS family: " + t.family};
    for (const auto& [step, lines] : t.familySteps) append(want, stepLines(step, lines));
    append(want, commonTail(t.dir));
    EXPECT_EQ(log, want);

    Calls wantCalls;
    for (const auto& [tool, args] : t.leadingCalls) {
        std::vector<std::string> expanded;
        for (const auto& arg : args)
            expanded.push_back(replaced(replaced(arg, "{root}", root.path().string()), "{host}", host));
        wantCalls.emplace_back(tool, std::move(expanded));
    }
    Calls calls = tools.allCalls();
    if (t.everyCall) {
        EXPECT_EQ(calls, wantCalls);
    } else {
        ASSERT_GE(calls.size(), wantCalls.size());
        EXPECT_EQ(Calls(calls.begin(), calls.begin() + wantCalls.size()), wantCalls);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, InstallerTranscript, ::testing::ValuesIn(kTranscripts),
                         [](const auto& info) { return info.param.family; });

TEST_F(InstallerRun, DebianRunLeavesTheRoleTheHookAndTheMailDirectory) {
    std::string host = twql::setup::hostNameOrLocalhost();
    twql::Result<void> result;
    run(kDebian, "/srv/mail", &result);
    ASSERT_TRUE(result) << result.error().message;
    // The role's password reached psql on standard input only, quote doubled.
    EXPECT_EQ(root.read("psql-stdin"), "CREATE USER quayline WITH PASSWORD 'it''s x';\n");
    EXPECT_EQ(generated, std::vector<std::string>{host + " /etc/tarnwell-quayline/tls"});

    struct stat st {};
    ASSERT_EQ(::stat(mapped("/srv/mail").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat(mapped(std::string(twql::setup::kDeployHookPath)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(root.read(std::string(twql::setup::kDeployHookPath).substr(1)), hookOnLoopback(9443));
}

TEST_F(InstallerRun, SecondRunKeepsMainCfAndCertificate) {
    root.write("etc/postfix/main.cf", "existing\n");
    root.write("etc/tarnwell-quayline/tls/cert.pem", "existing\n");
    twql::Result<void> result;
    Lines log = run(kDebian, "/srv/mail", &result);
    ASSERT_TRUE(result);
    EXPECT_TRUE(tools.calls("cp").empty());
    EXPECT_TRUE(tools.calls("postconf").empty());
    EXPECT_EQ(tools.calls("newaliases").size(), 1u);
    EXPECT_TRUE(generated.empty());
    Lines cert = stepLines("Generating self-signed TLS certificate", {"  (already exists, skipping)"});
    EXPECT_NE(std::search(log.begin(), log.end(), cert.begin(), cert.end()), log.end());
}

TEST_F(InstallerRun, RhelRunWritesPgHba) {
    tools.setBody("postgresql-setup", "mkdir -p " + mapped("/var/lib/pgsql/data"));
    twql::Result<void> result;
    run(kRocky, "/var/mail/vhosts", &result);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(tools.calls("apt-get").empty());

    std::string hba = mapped("/var/lib/pgsql/data/pg_hba.conf");
    EXPECT_EQ(root.read("var/lib/pgsql/data/pg_hba.conf"),
              "# Managed by Tarnwell Quayline installer\n"
              "# TYPE  DATABASE  USER       ADDRESS         METHOD\n"
              "local   all       postgres                   peer\n"
              "local   all       all                        md5\n"
              "host    all       all        127.0.0.1/32    md5\n"
              "host    all       all        ::1/128         md5\n");
    struct stat st {};
    ASSERT_EQ(::stat(hba.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(InstallerRun, RhelDataDirectoryAlreadyInitialised) {
    root.write("var/lib/pgsql/data/PG_VERSION", "15\n");
    root.write("var/lib/pgsql/data/pg_hba.conf", "old\n", 0640);
    Lines log = run(kRocky, "/srv/mail");
    Lines skipped = stepLines("Initializing PostgreSQL data directory", {"  (already initialized, skipping)"});
    EXPECT_NE(std::search(log.begin(), log.end(), skipped.begin(), skipped.end()), log.end());
    EXPECT_TRUE(tools.calls("postgresql-setup").empty());
    struct stat st {};
    ASSERT_EQ(::stat(mapped("/var/lib/pgsql/data/pg_hba.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // an existing file keeps its mode
}

TEST_F(InstallerRun, UnsupportedFamilyInstallsNothing) {
    for (std::string osRelease : {std::string("ID=arch\nNAME=\"Arch Linux\"\n"), std::string()}) {
        if (osRelease.empty()) std::filesystem::remove(root.path() / "etc/os-release");
        twql::Result<void> result;
        Lines log = run(osRelease, "/srv/mail", &result);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, twql::setup::kUnsupportedFamily);
        EXPECT_EQ(log, (Lines{"Detected OS family: ", std::string(twql::setup::kUnsupportedFamily)}));
        EXPECT_TRUE(tools.allCalls().empty());
    }
}

TEST_F(InstallerRun, FailingFatalStepEndsTheRun) {
    tools.setBody("apt-get", "echo 'E: Could not get lock'; exit 100");
    twql::Result<void> result;
    Lines log = run(kDebian, "/srv/mail", &result);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Updating package list: exit status 100");
    EXPECT_EQ(log, (Lines{"Detected OS family: debian", "\n=== Updating package list ===", "E: Could not get lock",
                          "✗ Failed: exit status 100"}));
    EXPECT_EQ(tools.allCalls().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(root.path() / "srv/mail"));
}

TEST_F(InstallerRun, FailingNonFatalStepWarnsAndGoesOn) {
    tools.setBody("apt-get", "[[ $4 == certbot ]] && { echo 'E: Unable to locate package certbot'; exit 100; }; true");
    twql::Result<void> result;
    Lines log = run(kDebian, "/srv/mail", &result);
    ASSERT_TRUE(result);
    Lines want = {"\n=== Installing certbot ===", "E: Unable to locate package certbot", "✗ Failed: exit status 100",
                  "⚠ certbot install failed (non-fatal) — Let's Encrypt unavailable until fixed: Installing certbot: "
                  "exit status 100",
                  "\n=== Installing postgrey (greylisting daemon) ==="};
    EXPECT_NE(std::search(log.begin(), log.end(), want.begin(), want.end()), log.end());
    EXPECT_EQ(log.back(), "\n✓ Installation complete! Services starting...");
}

TEST_F(InstallerRun, StepsWhoseCommandsAllFailedWarnInsteadOfDone) {
    tools.respond("systemctl", "Failed to enable unit\n", {}, 1);
    tools.setBody("su", "echo 'psql: error'; exit 2");
    tools.respond("pg_isready", "", {}, 2);
    twql::Result<void> result;
    Lines log = run(kDebian, "/srv/mail", &result);
    ASSERT_TRUE(result);

    Lines want = {"\n=== Setting up database ==="};
    for (int i = 0; i < 10; ++i) want.push_back("Waiting for PostgreSQL to be ready...");
    append(want, {"DB user: psql: error", "DB create: psql: error", "✗ Failed: every database command failed (last: exit status 2)",
                  "⚠ Database setup failed (non-fatal): Setting up database: every database command failed (last: exit "
                  "status 2)",
                  "\n=== Starting services ===", "Failed to enable unit", "Failed to enable unit", "Failed to enable unit",
                  "✗ Failed: every service failed to start (last: exit status 1)",
                  "⚠ Service start failed (non-fatal): Starting services: every service failed to start (last: exit "
                  "status 1)",
                  "\n✓ Installation complete! Services starting..."});
    ASSERT_GE(log.size(), want.size());
    EXPECT_EQ(Lines(log.end() - want.size(), log.end()), want);
    EXPECT_EQ(tools.calls("sleep"), std::vector<std::vector<std::string>>(10, {"2"}));
    EXPECT_EQ(tools.calls("pg_isready").size(), 10u);
    // The access check failed, so both grants ran.
    EXPECT_EQ(tools.calls("su").size(), 5u);
}

// A host whose package installs start no services (a container's policy, or PostgreSQL
// installed earlier and stopped): the database step must find PostgreSQL running all the same.
TEST_F(InstallerRun, DebianStartsPostgresBeforeSettingUpTheDatabase) {
    std::string up = (root.path() / "postgres-up").string();
    tools.setBody("systemctl", "[[ $1 == enable && $2 == --now && $3 == postgresql ]] && touch " + up + "; true");
    tools.setBody("pg_isready", "test -e " + up);
    twql::Result<void> result;
    Lines log = run(kDebian, "/srv/mail", &result);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(std::count(log.begin(), log.end(), "Waiting for PostgreSQL to be ready..."), 0);
    EXPECT_TRUE(tools.calls("sleep").empty());
    Lines db = stepLines("Setting up database",
                         {"DB user: CREATE ROLE", "DB create: ran: psql -c \"CREATE DATABASE quayline OWNER quayline;\""});
    EXPECT_NE(std::search(log.begin(), log.end(), db.begin(), db.end()), log.end());
}

TEST_F(InstallerRun, ForeignMailDirectoryIsRefused) {
    root.write("srv/mail/someone-elses-file", "x");
    twql::Result<void> result;
    Lines log = run(kDebian, "/srv/mail", &result);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "Creating vmail user: /srv/mail already holds files and is not owned by vmail (uid 5000)");
    EXPECT_TRUE(tools.calls("useradd").empty());
    EXPECT_TRUE(tools.calls("chown").empty());
    EXPECT_TRUE(tools.calls("su").empty());
}

TEST(OsFamily, IdAndIdLikeAreWordLists) {
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"ID=debian\n", "debian"},
        {"ID=ubuntu\nID_LIKE=debian\n", "debian"},
        {"ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", "debian"},
        {"ID=pop\nID_LIKE='ubuntu debian'\n", "debian"},
        {"ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", "rhel"},
        {"ID=\"almalinux\"\nID_LIKE=\"rhel centos fedora\"\n", "rhel"},
        {"ID=fedora\n", "rhel"},
        {"ID=\"centos\"\nID_LIKE=\"rhel fedora\"\n", "rhel"},
        {"ID=\"ol\"\nID_LIKE=\"fedora\"\n", "rhel"},
        {"ID=RHEL\n", "rhel"},
        {"ID=debianish\n", ""},
        {"ID=arch\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(twql::setup::osFamilyOf(c.text), c.want) << c.text;
}

TEST(DatabasePassword, FromUrlOrKeywords) {
    struct Case {
        const char* url;
        const char* want;
    } cases[] = {
        {"postgres://quayline:s3cret@localhost:5432/quayline?sslmode=disable", "s3cret"},
        {"postgresql://u:p%40ss%3Aword@h/db", "p@ss:word"},
        // As libpq reads it, so the role gets the password the product signs in with: the
        // first "@" ends the user information.
        {"postgres://u:p@ss@h/db", "p"},
        {"postgres://u@h/db", ""},
        {"postgres://h/db", ""},
        {"host=localhost user=u password=secret dbname=d", "secret"},
        {"host=localhost password='it\\'s here' dbname=d", "it's here"},
        {"host=localhost dbname=d", ""},
        {"postgres://u:pw@h/db?pool_max_conns=8", "pw"},
        {"host=h password=pw pool_min_conns=1", "pw"},
        {"not a connection string", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(twql::setup::databasePassword(c.url), c.want) << c.url;
}

// The hook itself, run by sh with a stand-in curl that records its arguments and input.
TEST(DeployHook, KeyOnStandardInputOnlyAndAlwaysExitsZero) {
    EXPECT_EQ(twql::setup::deployHookScript(":8443"), hookOnLoopback(8443));
    struct Addr {
        const char* listen;
        const char* url;
    } addrs[] = {
        {"", "http://127.0.0.1:8080/"},          {":8080", "http://127.0.0.1:8080/"},
        {"0.0.0.0:9000", "http://127.0.0.1:9000/"}, {"192.0.2.7:8081", "http://192.0.2.7:8081/"},
        {"[::]:8082", "http://127.0.0.1:8082/"},    {"[::1]:8083", "http://[::1]:8083/"},
        {"mail.example:8084", "http://127.0.0.1:8084/"}, {":99999", "http://127.0.0.1:8080/"},
        {":80;reboot", "http://127.0.0.1:8080/"},
    };
    for (const auto& a : addrs)
        EXPECT_NE(twql::setup::deployHookScript(a.listen).find(a.url), std::string::npos) << a.listen;

    TempDir dir;
    FakeTools tools;
    tools.setBody("curl", "cat > " + (dir.path() / "curl-stdin").string() + "; exit 7");
    auto hookFor = [&](const std::string& envText) {
        auto env = dir.write("env", envText);
        std::string script = twql::setup::deployHookScript(":8080");
        script.replace(script.find("/etc/tarnwell-quayline/.env"), 27, env.string());
        return dir.write("hook.sh", script, 0755);
    };
    // curl fails (exit 7): the hook still succeeds; the key is on curl's input, not its arguments.
    auto hook = hookFor("A=1\nAPI_KEY=k3y=with=equals\n");
    auto ran = twql::runOutput({"sh", hook.string()}, twql::OutputMode::Combined);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(tools.calls("curl"), (std::vector<std::vector<std::string>>{
                                       {"-sf", "-X", "POST", "-H", "@-", "http://127.0.0.1:8080/api/v1/system/reconcile"}}));
    EXPECT_EQ(dir.read("curl-stdin"), "X-API-Key: k3y=with=equals\n");

    tools.clearCalls();
    hook = hookFor("A=1\n");
    ran = twql::runOutput({"sh", hook.string()}, twql::OutputMode::Combined);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(tools.calls("curl").empty());
}
