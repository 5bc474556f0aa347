// Mail storage directories under a temporary TWQL_ROOT: layout, modes, the vmail owner,
// removal, and names that are not one path element (nothing anywhere is touched).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/maildir.h"
#include "support/temp_root.h"

namespace fs = std::filesystem;
using twql::test::TempRoot;

namespace {

// Permission bits, owner and group of one path as lstat reports them, so a link is described
// itself and not its target.
struct Facts {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

class MaildirTest : public ::testing::Test {
protected:
    // The umask is fixed at 022 so the created modes are predictable, and the base is reset
    // because it is global and a previous test may have changed it.
    void SetUp() override {
        oldMask = ::umask(022);
        twql::mail::SetBaseDir("/var/mail/vhosts");
    }
    void TearDown() override {
        ::umask(oldMask);
    }
    // Error messages speak of /var/mail/vhosts, but the files live under the temporary root; under
    // joins a root-relative path onto it.
    fs::path under(const std::string& rel) const { return root.path() / rel; }
    Facts facts(const std::string& rel) const {
        struct stat st {};
        EXPECT_EQ(::lstat(under(rel).c_str(), &st), 0) << rel;
        // Masking with 07777 drops the file-type bits and keeps permission, setuid, setgid and
        // sticky bits, so expectations can be written as 0750 and the like.
        return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
    }
    // An ASSERT failure here returns only from this helper, so a missing directory skips the
    // remaining checks while the calling test keeps running; uid and gid 5000 are the owner these
    // tests expect for every mail directory.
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
        // lstat records links as links, and the iterator does not descend through directory links,
        // so a link target outside the tree is never listed through it.
        for (const auto& e : fs::recursive_directory_iterator(root.path())) {
            struct stat st {};
            ::lstat(e.path().c_str(), &st);
            // Keys are root-relative paths; values join the full st_mode with its type bits, the
            // uid and the gid, so comparing two maps catches added or removed entries, type
            // changes and any chmod or chown.
            out[e.path().lexically_relative(root.path()).string()] =
                std::to_string(st.st_mode) + ":" + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
        }
        return out;
    }
    // Tests that create directories call this first, since creation gives each directory the vmail
    // owner.
    static void needRoot() {
        if (::geteuid() != 0) GTEST_SKIP() << "the vmail owner can only be given by root";
    }

    TempRoot root;
    mode_t oldMask = 0;
};

// A plain TEST, so SetUp does not reset the base here: an empty string leaves the current base in
// place, a non-empty one replaces it, and /srv/mail stays set until the next fixture's SetUp.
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

// A domain directory made as a side effect of creating a mailbox gets 0700, not the 0750 that
// CreateDomainDir gives.
TEST_F(MaildirTest, MaildirWithoutDomainDirMakesEverythingAt0700) {
    needRoot();
    ASSERT_TRUE(twql::mail::CreateMaildir("example.org", "alice"));
    for (const char* rel :
         {"var/mail/vhosts/example.org", "var/mail/vhosts/example.org/alice", "var/mail/vhosts/example.org/alice/cur",
          "var/mail/vhosts/example.org/alice/new", "var/mail/vhosts/example.org/alice/tmp"})
        expectDir(rel, 0700);
    // directory_iterator order is unspecified, so the names are sorted before they are compared.
    std::vector<std::string> inside;
    for (const auto& e : fs::directory_iterator(under("var/mail/vhosts/example.org/alice")))
        inside.push_back(e.path().filename().string());
    std::sort(inside.begin(), inside.end());
    EXPECT_EQ(inside, (std::vector<std::string>{"cur", "new", "tmp"}));  // no further Maildir level
}

// The library builds the tree, then the test sets every level's owner back to root and changes one
// mode by hand; a second CreateMaildir must restore the owner at every level and leave the modes
// as they are.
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
    // tree[0] is the domain directory made by CreateDomainDir at 0750, and tree[3] is alice/new,
    // set to 0755 above; neither mode is reset.
    EXPECT_EQ(facts(tree[0]).mode, 0750);
    EXPECT_EQ(facts(tree[3]).mode, 0755);
}

TEST_F(MaildirTest, PathsAreCleanedAndFollowTheCurrentBase) {
    needRoot();
    // A doubled slash, a dot element and a trailing slash must all normalize away, and because
    // nothing appears under the default base, the base is read when CreateMaildir runs.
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

    // The mailbox goes with its message file inside, while the sibling mailbox bob stays.
    ASSERT_TRUE(twql::mail::DeleteMaildir("example.org", "alice"));
    EXPECT_FALSE(fs::exists(under("var/mail/vhosts/example.org/alice")));
    EXPECT_TRUE(fs::exists(under("var/mail/vhosts/example.org/bob/cur")));

    // Deleting what is already gone, or a mailbox in a domain that never existed, counts as
    // success.
    ASSERT_TRUE(twql::mail::DeleteMaildir("example.org", "alice"));
    ASSERT_TRUE(twql::mail::DeleteMaildir("nowhere.example", "x"));
    // Deleting the domain removes it but keeps the base above it.
    ASSERT_TRUE(twql::mail::DeleteDomainDir("example.org"));
    EXPECT_FALSE(fs::exists(under("var/mail/vhosts/example.org")));
    EXPECT_TRUE(fs::exists(under("var/mail/vhosts")));
    ASSERT_TRUE(twql::mail::DeleteDomainDir("example.org"));
}

// No needRoot here, since this test only deletes.
TEST_F(MaildirTest, DeletingALinkedMailboxLeavesItsTargetAlone) {
    root.write("etc/keep/file", "precious");
    fs::create_directories(under("var/mail/vhosts/example.org"));
    fs::create_directory_symlink(under("etc/keep"), under("var/mail/vhosts/example.org/alice"));
    ASSERT_TRUE(twql::mail::DeleteMaildir("example.org", "alice"));
    // symlink_status looks at the link itself, so this also fails if a dangling link was left
    // behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(under("var/mail/vhosts/example.org/alice"))));
    EXPECT_EQ(root.read("etc/keep/file"), "precious");
}

// The levels below the base belong to the mail user, who can plant a link there. We run
// as root: following one would give another owner's directory (say /etc) to the mail user
// and fill it with cur/new/tmp. A link at any level is refused and its target left as it was.
TEST_F(MaildirTest, LinksPlantedInTheTreeAreRefusedAndTheirTargetsUntouched) {
    // Every expected message ends in the system text for ELOOP.
    const std::string loop = ": too many levels of symbolic links";
    struct Case {
        const char* name;
        const char* link;  // relative to the base, pointing at <root>/etc/victim
        std::function<twql::Result<void>()> op;
        std::string error;
    } cases[] = {
        {"mailbox link", "example.org/alice", [] { return twql::mail::CreateMaildir("example.org", "alice"); },
         "failed to create /var/mail/vhosts/example.org/alice: mkdir /var/mail/vhosts/example.org/alice" + loop},
        {"maildir folder link", "example.org/alice/new",
         [] { return twql::mail::CreateMaildir("example.org", "alice"); },
         "failed to create /var/mail/vhosts/example.org/alice/new: mkdir /var/mail/vhosts/example.org/alice/new" +
             loop},
        {"domain link, mailbox created", "example.org", [] { return twql::mail::CreateMaildir("example.org", "alice"); },
         "failed to create /var/mail/vhosts/example.org/alice: mkdir /var/mail/vhosts/example.org/alice" + loop},
        {"domain link, domain created", "example.org", [] { return twql::mail::CreateDomainDir("example.org"); },
         "failed to create domain dir: mkdir /var/mail/vhosts/example.org" + loop},
        {"domain link, mailbox deleted", "example.org", [] { return twql::mail::DeleteMaildir("example.org", "alice"); },
         "remove /var/mail/vhosts/example.org/alice" + loop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no var or etc at all, since the previous case left its own link
        // and possibly a half-made tree.
        fs::remove_all(root.path() / "var");
        fs::remove_all(root.path() / "etc");
        root.write("etc/victim/alice/keep", "precious");  // "alice" also answers a deletion through the link
        ::chmod(under("etc/victim").c_str(), 0755);
        fs::path link = under(std::string("var/mail/vhosts/") + c.link);
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(under("etc/victim"), link);
        // Taken after the link is planted, so only changes made by op show up.
        auto before = snapshot();

        auto r = c.op();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
        // The link is still a link; behind it nothing changed: no owner, mode or new entry.
        EXPECT_TRUE(fs::is_symlink(link));
        auto after = snapshot();
        // Only entries under etc are compared because the targets live there; after[path] yields
        // an empty string for a removed entry, so a removal also fails this check.
        for (const auto& [path, facts] : before) {
            if (path.starts_with("etc")) {
                EXPECT_EQ(after[path], facts) << path;
            }
        }
        // This second pass catches any entry that op created behind the link.
        for (const auto& [path, facts] : after) {
            if (path.starts_with("etc")) {
                EXPECT_TRUE(before.count(path)) << "new: " << path;
            }
        }
        EXPECT_EQ(root.read("etc/victim/alice/keep"), "precious");
    }
}

// Deletion walks handles too: a link anywhere in the tree is removed itself, never what it
// points to, and a link in place of the domain directory goes without its target.
TEST_F(MaildirTest, DeletionRemovesLinksNotTheirTargets) {
    root.write("etc/victim/keep", "precious");
    ASSERT_TRUE(twql::mail::CreateMaildir("example.org", "alice"));
    // A directory link inside new and a file link inside cur: the tree can only be removed by
    // unlinking both, without entering the one or deleting the file behind the other.
    fs::create_directory_symlink(under("etc/victim"), under("var/mail/vhosts/example.org/alice/new/dir-link"));
    fs::create_symlink(under("etc/victim/keep"), under("var/mail/vhosts/example.org/alice/cur/file-link"));
    ASSERT_TRUE(twql::mail::DeleteMaildir("example.org", "alice"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(under("var/mail/vhosts/example.org/alice"))));
    EXPECT_EQ(root.read("etc/victim/keep"), "precious");

    fs::create_directories(under("var/mail/vhosts"));
    // This time the domain directory itself is the link.
    fs::create_directory_symlink(under("etc/victim"), under("var/mail/vhosts/linked.example"));
    ASSERT_TRUE(twql::mail::DeleteDomainDir("linked.example"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(under("var/mail/vhosts/linked.example"))));
    EXPECT_EQ(root.read("etc/victim/keep"), "precious");
}

// A deep tree (one handle per level, not one path) is removed whole.
TEST_F(MaildirTest, DeletionRemovesADeepTree) {
    // Three hundred nested levels are made through mkdirat and openat, one level at a time, so no
    // single path string grows with the depth; the domain deletion must remove them all.
    fs::path dir = under("var/mail/vhosts/example.org/alice");
    fs::create_directories(dir);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
        // The parent handle is closed once the child is open, so at most two descriptors are held
        // at any time.
        int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    ::close(fd);
    ASSERT_TRUE(twql::mail::DeleteDomainDir("example.org"));
    EXPECT_FALSE(fs::exists(under("var/mail/vhosts/example.org")));
}

// A plain file stands where a directory is needed; each message names the failing step and the
// path below the base, then the system text for ENOTDIR.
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

// Each bad name is tried as a domain and as a mailbox in every operation, and all must be refused;
// the snapshot taken before and compared after shows nothing changed on either side of the base.
TEST_F(MaildirTest, NamesThatAreNotOnePathElementTouchNothing) {
    // Something worth destroying on every side of the base directory.
    root.write("var/mail/sentinel", "outside");
    root.write("var/mail/vhosts/victim.example/alice/cur/1.msg", "inside");
    root.write("var/mail/vhosts/victim.example/x/keep", "x");
    // The list covers empty, dot and dot-dot, both slash kinds, an absolute path, a trailing slash
    // and an embedded NUL, which the three-argument constructor keeps where a plain literal would
    // stop.
    const std::string bad[] = {"", ".", "..", "a/b", "../x", "/etc", "a\\b", std::string("a\0b", 3), "x/..", "./"};
    auto before = snapshot();
    for (const auto& name : bad) {
        // PrintToString escapes the NUL and the backslash, so the trace shows which entry failed.
        SCOPED_TRACE(testing::PrintToString(name));
        auto domain = twql::mail::CreateDomainDir(name);
        ASSERT_FALSE(domain);
        EXPECT_EQ(domain.error().message, "invalid domain name: must be a single path element");
        EXPECT_FALSE(twql::mail::DeleteDomainDir(name));
        EXPECT_FALSE(twql::mail::CreateMaildir(name, "alice"));
        EXPECT_FALSE(twql::mail::DeleteMaildir(name, "x"));
        EXPECT_FALSE(twql::mail::CreateMaildir("victim.example", name));
        // victim.example holds real mail and a mailbox x, so a name such as .. or x/.. that passed
        // the check would delete real data.
        auto refused = twql::mail::DeleteMaildir("victim.example", name);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "invalid mailbox name: must be a single path element");
    }
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
