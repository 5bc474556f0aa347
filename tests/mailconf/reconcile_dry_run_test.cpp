// The reconcile dry run in-process, with stand-in tools and a temporary host root: what it
// reports after a setting change is what the real run then writes; it leaves every file
// of the host as it was and reloads nothing; credentials are masked; a failing check of
// the scratch copy is reported. Also the diff, mask and master.cf comparisons it uses.
#include "mailconf/reconcile.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "mailconf/reconcile_inputs.h"
#include "mailconf/unified_diff.h"
#include "support/fake_tools.h"
#include "support/temp_root.h"

namespace twql::mailconf {
namespace {

using test::FakeTools;
using test::TempRoot;
namespace fs = std::filesystem;

using reconcile_inputs::kEnv;
using reconcile_inputs::kMaster;

// postconf -e as the real one edits main.cf: each setting replaces the lines of its name,
// in the directory given with -c or the host's.
constexpr std::string_view kPostconf = R"(dir="$TWQL_ROOT/etc/postfix"
[[ $1 == -c ]] && { dir=$2; shift 2; }
shift
for kv in "$@"; do
  name=${kv%%=*}; name=${name% }
  /bin/grep -v "^$name *=" "$dir/main.cf" > "$dir/main.cf.new"
  echo "$kv" >> "$dir/main.cf.new"
  /bin/cat "$dir/main.cf.new" > "$dir/main.cf"; /bin/rm "$dir/main.cf.new"
done)";

// Content, mode and owner of every file and link below a directory.
using Snapshot = std::map<std::string, std::tuple<std::string, unsigned, unsigned, unsigned>>;
// Keys every entry by its path relative to dir. lstat records links themselves rather than their
// targets, and non-regular entries get empty content, so two equal snapshots mean no entry was
// added, removed or changed in content, mode, owner or group.
Snapshot snapshot(const fs::path& dir) {
    Snapshot files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        std::string content = entry.is_regular_file() ? test::readFile(entry.path()) : "";
        files[fs::relative(entry.path(), dir).string()] = {content, st.st_mode, st.st_uid, st.st_gid};
    }
    return files;
}

class ReconcileDryRun : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("PATH", tools.dir().c_str(), 1);
        for (const char* tool : {"postfix", "doveconf", "systemctl"}) tools.add(tool);
        tools.setBody("postconf", kPostconf);
        root.write("etc/tarnwell-quayline/.env", kEnv);
        root.write("etc/postfix/master.cf", kMaster);
        root.write("etc/postfix/main.cf", "# Debian\nmyhostname = mail.example.org\n");
        root.write("etc/dovecot/dovecot.conf", "!include conf.d/*.conf\n");
        // Mode 0600 on an existing conf.d file, so a later snapshot comparison would notice a mode
        // change.
        root.write("etc/dovecot/conf.d/10-auth.conf", "# earlier auth\n", 0600);
        // The dry run makes its scratch copy under <root>/tmp, as the scratch path check below
        // shows.
        fs::create_directory(root.path() / "tmp");  // there on every host
    }

    // Both runs get a callback that discards every string passed to it.
    Result<DryRunReport> dryRun() { return reconcileDryRun([](std::string_view) {}); }
    Result<void> realRun() { return Reconcile([](std::string_view) {}); }

    TempRoot root;
    FakeTools tools;
};

// Linear search by absolute host path. Returns nullptr when the report has no entry for that path.
const FileChange* fileOf(const DryRunReport& report, std::string_view path) {
    for (const FileChange& file : report.files)
        if (file.path == path) return &file;
    return nullptr;
}

TEST_F(ReconcileDryRun, AfterASettingChangeItListsWhatTheRealRunThenWrites) {
    // A first real run settles the host. The .env edit and spampd then make the next run differ
    // from it.
    ASSERT_TRUE(realRun());
    root.write("etc/tarnwell-quayline/.env", kEnv + "MAIL_BASE_DIR=/srv/mail\n");
    tools.add("spampd");  // adds the reinjection block to master.cf

    auto report = dryRun();
    ASSERT_TRUE(report) << report.error().message;
    // The snapshot is taken after the dry run and before the real run, so it holds exactly the
    // state the dry run compared against.
    Snapshot before = snapshot(root.path());
    ASSERT_TRUE(realRun());

    EXPECT_TRUE(report->changesAnything());
    std::vector<std::string> changed;
    for (const FileChange& file : report->files) {
        SCOPED_TRACE(file.path);
        // Report paths are absolute. Dropping the leading "/" turns them into snapshot keys and
        // root-relative paths.
        std::string old = std::get<0>(before[file.path.substr(1)]);
        std::string now = root.read(file.path.substr(1));
        // Every entry's changed flag and diff must match what the real run actually did to that
        // file, including files it left alone.
        EXPECT_EQ(file.changed, old != now);
        EXPECT_EQ(file.diff, old == now ? "" : unifiedDiff(old, now, file.path, file.path));
        if (file.changed) changed.push_back(file.path);
    }
    // Exactly these four files change, in the report's order.
    EXPECT_EQ(changed, (std::vector<std::string>{"/etc/dovecot/dovecot-sql.conf.ext", "/etc/dovecot/conf.d/10-mail.conf",
                                                 "/etc/postfix/main.cf", "/etc/postfix/master.cf"}));
    EXPECT_NE(fileOf(*report, "/etc/postfix/main.cf")->diff.find("\n-virtual_mailbox_base = /var/mail/vhosts\n"
                                                                 "+virtual_mailbox_base = /srv/mail\n"),
              std::string::npos);

    // There are two settings: virtual_mailbox_base moves to /srv/mail, and content_filter gets the
    // spampd port 10025. master.cf gains one block, the 10026 listener.
    ASSERT_EQ(report->settings.size(), 2u);
    EXPECT_EQ(report->settings[0].name, "virtual_mailbox_base");
    EXPECT_EQ(report->settings[0].oldValue, "/var/mail/vhosts");
    EXPECT_EQ(report->settings[0].newValue, "/srv/mail");
    EXPECT_EQ(report->settings[1].name, "content_filter");
    EXPECT_EQ(report->settings[1].newValue, "smtp:[127.0.0.1]:10025");
    ASSERT_EQ(report->masterCfAdded.size(), 1u);
    EXPECT_TRUE(report->masterCfAdded[0].starts_with("127.0.0.1:10026 inet n")) << report->masterCfAdded[0];
    EXPECT_TRUE(report->masterCfRemoved.empty());
    // Reloads are listed with dovecot first, then postfix.
    EXPECT_EQ(report->reloads, (std::vector<std::string>{"dovecot", "postfix"}));

    // Run again with nothing to change: nothing to show.
    report = dryRun();
    ASSERT_TRUE(report);
    // After the real run has applied everything, a second dry run finds no change and every diff
    // is empty.
    EXPECT_FALSE(report->changesAnything());
    for (const FileChange& file : report->files) EXPECT_EQ(file.diff, "") << file.path;
}

TEST_F(ReconcileDryRun, LeavesEveryFileAsItWasAndReloadsNothing) {
    tools.add("postgrey");  // writes under /etc/default and /etc/postgrey, reloads postgrey
    root.write("etc/tarnwell-quayline/.env", kEnv + "MAIL_BASE_DIR=/srv/mail\n");
    root.write("etc/postfix/sql/virtual_domains.cf", "old lookup\n", 0600);
    ::chown((root.path() / "etc/postfix/sql/virtual_domains.cf").c_str(), 12345, 12345);
    Snapshot before = snapshot(root.path());
    // Clearing the recorded calls means the count below includes only calls made by the dry run.
    tools.clearCalls();

    auto report = dryRun();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(snapshot(root.path()), before) << "the host's files changed";
    EXPECT_TRUE(fileOf(*report, "/etc/postfix/sql/virtual_domains.cf")->changed);
    EXPECT_TRUE(fileOf(*report, "/etc/dovecot/conf.d/10-ssl.conf")->created);

    // Only postconf and the checkers ran, each on the scratch copy, which is gone now.
    auto calls = tools.allCalls();
    // Only postconf, postfix check and doveconf run; there are no systemctl calls and no reloads.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].first, "postconf");
    EXPECT_EQ(calls[0].second[0], "-c");
    // The -c argument of the postconf call is the scratch copy's etc/postfix directory.
    const std::string scratch = calls[0].second[1];
    EXPECT_TRUE(scratch.starts_with((root.path() / "tmp/twql-dry-run-").string())) << scratch;
    EXPECT_TRUE(scratch.ends_with("/etc/postfix")) << scratch;
    EXPECT_EQ(calls[1], (std::pair<std::string, std::vector<std::string>>{"postfix", {"-c", scratch, "check"}}));
    // "postfix" is 7 characters, so cutting them off leaves <scratch>/etc/, and
    // dovecot/dovecot.conf is appended to that.
    const std::string dovecotConf = scratch.substr(0, scratch.size() - 7) + "dovecot/dovecot.conf";
    EXPECT_EQ(calls[2], (std::pair<std::string, std::vector<std::string>>{"doveconf", {"-n", "-c", dovecotConf}}));
    // "/etc/postfix" is 12 characters, so this is the scratch root itself, which must be removed
    // once the dry run ends.
    EXPECT_FALSE(fs::exists(scratch.substr(0, scratch.size() - 12)));
    EXPECT_EQ(report->reloads, (std::vector<std::string>{"dovecot", "postfix"}));
    // The commands are reported as text only. The call count above shows that none of them ran.
    EXPECT_EQ(report->commands, (std::vector<std::string>{"systemctl reload-or-restart dovecot", "postfix reload"}));
    ASSERT_EQ(report->checks.size(), 2u);
    EXPECT_TRUE(report->checks[0].ok);
    EXPECT_EQ(report->checks[0].command, "postfix -c " + scratch + " check");
}

TEST_F(ReconcileDryRun, CredentialsAreMasked) {
    // Existing files hold old passwords. The checks below expect neither "0ld" nor "s3cret" to
    // appear anywhere in the diffs.
    root.write("etc/postfix/sql/virtual_aliases.cf", "hosts = localhost\nuser = mailuser\npassword = 0ld-pw\n");
    root.write("etc/dovecot/dovecot-sql.conf.ext", "connect = host=localhost password='0ld pw' dbname=x\n");
    auto report = dryRun();
    ASSERT_TRUE(report) << report.error().message;
    std::string all;
    for (const FileChange& file : report->files) all += file.diff;
    for (const char* secret : {"s3cret", "0ld"}) EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    const std::string aliases = fileOf(*report, "/etc/postfix/sql/virtual_aliases.cf")->diff;
    // Both the removed and the added password lines show the mask, so the diff reveals that the
    // line changed but not either value.
    EXPECT_NE(aliases.find("\n-password = ********\n"), std::string::npos) << aliases;
    EXPECT_NE(aliases.find("\n+password = ********\n"), std::string::npos) << aliases;
    EXPECT_NE(all.find("\n+connect = host=localhost dbname=mailserver user=mailuser password=********\n"),
              std::string::npos)
        << all;
}

TEST_F(ReconcileDryRun, FailingCheckOfTheScratchCopyIsReported) {
    // The fake postfix fails only for "postfix -c <dir> check". Its output carries a password,
    // which must come back masked in the check output.
    tools.setBody("postfix", "[[ $3 == check ]] && { echo 'postfix: fatal: bad master.cf, password=hunter2'; exit 1; }; exit 0");
    // With doveconf missing, its check counts as ok and is marked as not checked, instead of
    // failing the dry run.
    tools.remove("doveconf");
    auto report = dryRun();
    ASSERT_TRUE(report) << report.error().message;
    ASSERT_EQ(report->checks.size(), 2u);
    EXPECT_EQ(report->checks[0].name, "postfix check");
    EXPECT_FALSE(report->checks[0].ok);
    EXPECT_EQ(report->checks[0].output, "exit status 1: postfix: fatal: bad master.cf, password=********");
    EXPECT_EQ(report->checks[1].name, "doveconf");
    EXPECT_TRUE(report->checks[1].ok);
    EXPECT_EQ(report->checks[1].output, "doveconf is not installed: not checked");
    // master.cf on the host keeps its original text even though the check of the copy failed.
    EXPECT_EQ(root.read("etc/postfix/master.cf"), kMaster);
}

TEST_F(ReconcileDryRun, StepFailingOnTheCopyFailsTheDryRunAndRemovesTheCopy) {
    // A failing postconf on the copy fails the whole dry run. The error names the step, and
    // neither the scratch copy under tmp nor a new etc/postfix/sql directory is left behind.
    tools.respond("postconf", "", "postconf: fatal: bad -c\n", 1);
    auto report = dryRun();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message,
              "Postfix: apply main.cf settings: postconf: postconf: fatal: bad -c: exit status 1");
    EXPECT_TRUE(fs::is_empty(root.path() / "tmp"));
    EXPECT_FALSE(fs::exists(root.path() / "etc/postfix/sql"));
}

// Three lines of context: in "far apart", 8 unchanged lines lie between the edits, which is more
// than 3+3, so there are two hunks. In "near", 6 unchanged lines is not more than 3+3, so the
// hunks join into one. A range of one line is written without ",1", and a new file starts at -0,0.
TEST(UnifiedDiff, PrintsHunksAsDiffDoes) {
    struct Case {
        const char* name;
        std::string oldText, newText, want;
    } cases[] = {
        {"equal", "a\nb\n", "a\nb\n", ""},
        {"new file", "", "a\nb\n", "--- o\n+++ n\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
        {"one line changed, context of three",
         "1\n2\n3\n4\n5\n6\n7\n", "1\n2\n3\nfour\n5\n6\n7\n",
         "--- o\n+++ n\n@@ -1,7 +1,7 @@\n 1\n 2\n 3\n-4\n+four\n 5\n 6\n 7\n"},
        {"far apart: two hunks",
         "a\n1\n2\n3\n4\n5\n6\n7\n8\nb\n", "A\n1\n2\n3\n4\n5\n6\n7\n8\nB\n",
         "--- o\n+++ n\n@@ -1,4 +1,4 @@\n-a\n+A\n 1\n 2\n 3\n@@ -7,4 +7,4 @@\n 6\n 7\n 8\n-b\n+B\n"},
        {"near: one hunk", "a\n1\n2\n3\n4\n5\n6\nb\n", "A\n1\n2\n3\n4\n5\n6\nB\n",
         "--- o\n+++ n\n@@ -1,8 +1,8 @@\n-a\n+A\n 1\n 2\n 3\n 4\n 5\n 6\n-b\n+B\n"},
        {"appended", "x\n", "x\ny\n", "--- o\n+++ n\n@@ -1 +1,2 @@\n x\n+y\n"},
        {"middle line removed", "a\nb\nc\n", "a\nc\n", "--- o\n+++ n\n@@ -1,3 +1,2 @@\n a\n-b\n c\n"},
        {"no newline at end", "a\n", "a", "--- o\n+++ n\n@@ -1 +1 @@\n-a\n+a\n\\ No newline at end of file\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(unifiedDiff(c.oldText, c.newText, "o", "n"), c.want) << c.name;
}

TEST(DryRunReport, MasksPasswordsAndComparesMasterCfEntries) {
    // Everything after "password=" or "password = " is replaced, including later words such as
    // dbname=d. password_query is left alone because no "=" follows "password" directly.
    const std::pair<std::string, std::string> masked[] = {
        {"+password = hunter2", "+password = ********"},
        {" password=x y", " password=********"},
        {"connect = host=h password='a b' dbname=d", "connect = host=h password=********"},
        {"password_query = SELECT m.password", "password_query = SELECT m.password"},
        {"user = mailuser", "user = mailuser"},
    };
    for (const auto& [line, want] : masked) EXPECT_EQ(maskCredentials(line), want) << line;

    std::vector<std::string> added, removed;
    // Entries are compared as blocks: a service line plus its indented -o lines, with no trailing
    // newline. Comment lines belong to no block, so moving "# note" counts as no change. smtp is
    // unchanged, and the edited submission block shows up once as removed and once as added.
    masterCfBlockChanges("smtp inet n - y - - smtpd\nsubmission inet n - y - - smtpd\n  -o a=1\n# note\n",
                         "smtp inet n - y - - smtpd\n# note\nsubmission inet n - y - - smtpd\n  -o a=2\n", added,
                         removed);
    EXPECT_EQ(added, std::vector<std::string>{"submission inet n - y - - smtpd\n  -o a=2"});
    EXPECT_EQ(removed, std::vector<std::string>{"submission inet n - y - - smtpd\n  -o a=1"});
}

}  // namespace
}  // namespace twql::mailconf
