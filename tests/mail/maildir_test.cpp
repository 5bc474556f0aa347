// Mail storage directories under a temporary TWQL_ROOT: layout, modes, the vmail owner,
// removal, and names that are not one path element (nothing anywhere is touched).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/maildir.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using twql::test::TempDir;

namespace {

struct Facts {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

class MaildirTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TWQL_ROOT", root.path().c_str(), 1);
        oldMask = ::umask(022);
        twql::mail::SetBaseDir("/var/mail/vhosts");
    }
    void TearDown() override {
        ::umask(oldMask);
        ::unsetenv("TWQL_ROOT");
    }
    fs::path under(const std::string& rel) const { return root.path() / rel; }
    Facts facts(const std::string& rel) const {
        struct stat st {};
        EXPECT_EQ(::lstat(under(rel).c_str(), &st), 0) << rel;
        return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
    }
    void expectDir(const std::string& rel, mode_t mode) const {
        ASSERT_TRUE(fs::is_directory(under(rel))) << rel;
        Facts f = facts(rel);
        EXPECT_EQ(f.mode, mode) << rel << std::oct << " mode 0" << f.mode;
        EXPECT_EQ(f.uid, 5000u) << rel;
        EXPECT_EQ(f.gid, 5000u) << rel;
    }
    // Every path below the root with its type, mode and owner: proof that nothing changed.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root.path())) {
            struct stat st {};
            ::lstat(e.path().c_str(), &st);
            out[e.path().lexically_relative(root.path()).string()] =
                std::to_string(st.st_mode) + ":" + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
        }
        return out;
    }
    static void needRoot() {
        if (::geteuid() != 0) GTEST_SKIP() << "the vmail owner can only be given by root";
    }

    TempDir root;
    mode_t oldMask = 0;
};

TEST(MaildirBaseDir, DefaultThenSetAndEmptyKeeps) {
    EXPECT_EQ(twql::mail::BaseDir(), "/var/mail/vhosts");
    twql::mail::SetBaseDir("");
    EXPECT_EQ(twql::mail::BaseDir(), "/var/mail/vhosts");
    twql::mail::SetBaseDir("/srv/mail");
    EXPECT_EQ(twql::mail::BaseDir(), "/srv/mail");
    twql::mail::SetBaseDir("");
    EXPECT_EQ(twql::mail::BaseDir(), "/srv/mail");
}

TEST_F(MaildirTest, DomainDirIsMadeWithParentsAt0750OwnedByVmail) {
    needRoot();
    ASSERT_TRUE(twql::mail::CreateDomainDir("example.org"));
    expectDir("var/mail/vhosts/example.org", 0750);
    EXPECT_EQ(facts("var/mail/vhosts").mode, 0750);           // missing parents get the same mode
    ASSERT_TRUE(twql::mail::CreateDomainDir("example.org"));  // again: harmless
}

TEST_F(MaildirTest, MaildirWithoutDomainDirMakesEverythingAt0700) {
    needRoot();
    ASSERT_TRUE(twql::mail::CreateMaildir("example.org", "alice"));
    for (const char* rel :
         {"var/mail/vhosts/example.org", "var/mail/vhosts/example.org/alice", "var/mail/vhosts/example.org/alice/cur",
          "var/mail/vhosts/example.org/alice/new", "var/mail/vhosts/example.org/alice/tmp"})
        expectDir(rel, 0700);
    std::vector<std::string> inside;
    for (const auto& e : fs::directory_iterator(under("var/mail/vhosts/example.org/alice")))
        inside.push_back(e.path().filename().string());
    std::sort(inside.begin(), inside.end());
    EXPECT_EQ(inside, (std::vector<std::string>{"cur", "new", "tmp"}));  // no further Maildir level
}

TEST_F(MaildirTest, ExistingTreeKeepsModesAndGetsTheOwnerAgain) {
    needRoot();
    ASSERT_TRUE(twql::mail::CreateDomainDir("example.org"));
    ASSERT_TRUE(twql::mail::CreateMaildir("example.org", "alice"));
    const std::vector<std::string> tree = {
        "var/mail/vhosts/example.org", "var/mail/vhosts/example.org/alice", "var/mail/vhosts/example.org/alice/cur",
        "var/mail/vhosts/example.org/alice/new", "var/mail/vhosts/example.org/alice/tmp"};
    for (const auto& rel : tree) ASSERT_EQ(::chown(under(rel).c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(under("var/mail/vhosts/example.org/alice/new").c_str(), 0755), 0);

    ASSERT_TRUE(twql::mail::CreateMaildir("example.org", "alice"));
    for (const auto& rel : tree) {
        EXPECT_EQ(facts(rel).uid, 5000u) << rel;
        EXPECT_EQ(facts(rel).gid, 5000u) << rel;
    }
    EXPECT_EQ(facts(tree[0]).mode, 0750);
    EXPECT_EQ(facts(tree[3]).mode, 0755);
}

TEST_F(MaildirTest, PathsAreCleanedAndFollowTheCurrentBase) {
    needRoot();
    twql::mail::SetBaseDir("/srv//mail/./store/");
    ASSERT_TRUE(twql::mail::CreateMaildir("example.org", "bob"));
    expectDir("srv/mail/store/example.org/bob/tmp", 0700);
    EXPECT_FALSE(fs::exists(under("var/mail/vhosts")));
}

TEST_F(MaildirTest, DeletionRemovesTreesAndMissingPathsAreSuccess) {
    needRoot();
    ASSERT_TRUE(twql::mail::CreateMaildir("example.org", "alice"));
    ASSERT_TRUE(twql::mail::CreateMaildir("example.org", "bob"));
    root.write("var/mail/vhosts/example.org/alice/new/1.msg", "mail");

    ASSERT_TRUE(twql::mail::DeleteMaildir("example.org", "alice"));
    EXPECT_FALSE(fs::exists(under("var/mail/vhosts/example.org/alice")));
    EXPECT_TRUE(fs::exists(under("var/mail/vhosts/example.org/bob/cur")));

    ASSERT_TRUE(twql::mail::DeleteMaildir("example.org", "alice"));
    ASSERT_TRUE(twql::mail::DeleteMaildir("nowhere.example", "x"));
    ASSERT_TRUE(twql::mail::DeleteDomainDir("example.org"));
    EXPECT_FALSE(fs::exists(under("var/mail/vhosts/example.org")));
    EXPECT_TRUE(fs::exists(under("var/mail/vhosts")));
    ASSERT_TRUE(twql::mail::DeleteDomainDir("example.org"));
}

TEST_F(MaildirTest, DeletingALinkedMailboxLeavesItsTargetAlone) {
    root.write("etc/keep/file", "precious");
    fs::create_directories(under("var/mail/vhosts/example.org"));
    fs::create_directory_symlink(under("etc/keep"), under("var/mail/vhosts/example.org/alice"));
    ASSERT_TRUE(twql::mail::DeleteMaildir("example.org", "alice"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(under("var/mail/vhosts/example.org/alice"))));
    EXPECT_EQ(root.read("etc/keep/file"), "precious");
}

TEST_F(MaildirTest, CreationFailuresNameTheStepAndPath) {
    needRoot();
    root.write("var/mail/vhosts/file.example", "not a directory");
    auto domain = twql::mail::CreateDomainDir("file.example");
    ASSERT_FALSE(domain);
    EXPECT_EQ(domain.error().message,
              "failed to create domain dir: mkdir /var/mail/vhosts/file.example: not a directory");

    root.write("var/mail/vhosts/example.org/alice/cur", "not a directory");
    auto maildir = twql::mail::CreateMaildir("example.org", "alice");
    ASSERT_FALSE(maildir);
    EXPECT_EQ(maildir.error().message,
              "failed to create /var/mail/vhosts/example.org/alice/cur: mkdir /var/mail/vhosts/example.org/alice/cur: "
              "not a directory");
    expectDir("var/mail/vhosts/example.org/alice", 0755);  // work before the failure stays (made by the test)
}

TEST_F(MaildirTest, NamesThatAreNotOnePathElementTouchNothing) {
    // Something worth destroying on every side of the base directory.
    root.write("var/mail/sentinel", "outside");
    root.write("var/mail/vhosts/victim.example/alice/cur/1.msg", "inside");
    root.write("var/mail/vhosts/victim.example/x/keep", "x");
    const std::string bad[] = {"", ".", "..", "a/b", "../x", "/etc", "a\\b", std::string("a\0b", 3), "x/..", "./"};
    auto before = snapshot();
    for (const auto& name : bad) {
        SCOPED_TRACE(testing::PrintToString(name));
        auto domain = twql::mail::CreateDomainDir(name);
        ASSERT_FALSE(domain);
        EXPECT_EQ(domain.error().message, "invalid domain name: must be a single path element");
        EXPECT_FALSE(twql::mail::DeleteDomainDir(name));
        EXPECT_FALSE(twql::mail::CreateMaildir(name, "alice"));
        EXPECT_FALSE(twql::mail::DeleteMaildir(name, "x"));
        EXPECT_FALSE(twql::mail::CreateMaildir("victim.example", name));
        auto refused = twql::mail::DeleteMaildir("victim.example", name);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "invalid mailbox name: must be a single path element");
    }
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
