// The write journal: what a run changed goes back to its state before the run (content,
// mode, owner, symbolic link, or absence), and only the journal current on the writing
// thread records.
#include "mailconf/write_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "mailconf/managed_file.h"
#include "support/temp_root.h"

namespace twql::mailconf {
namespace {

using test::TempRoot;

// Fixture for the journal tests. The tests pass logical paths such as /etc/postfix/main.cf to
// atomicWrite and then read the result back under the temporary root, so each write lands inside
// that root. statOf uses lstat, so for a symbolic link it reports the link itself and not its
// target.
class Journal : public ::testing::Test {
protected:

    struct stat statOf(const std::string& rel) const {
        struct stat st {};
        EXPECT_EQ(::lstat((root.path() / rel).c_str(), &st), 0) << rel;
        return st;
    }

    TempRoot root;
};

// A run writes main.cf twice, creates a file that did not exist, and writes over a symbolic link.
// restore must undo all three. main.cf goes back to its state before the first write, not the
// state after it: "old main", mode 0640, group 5000. The new file is removed. link.conf becomes a
// link to real.conf again, and the file it points to keeps its content.
TEST_F(Journal, RestoresContentModeOwnerLinksAndAbsence) {
    root.write("etc/postfix/main.cf", "old main\n", 0640);
    ASSERT_EQ(::chown((root.path() / "etc/postfix/main.cf").c_str(), 0, 5000), 0);
    root.write("etc/dovecot/real.conf", "linked\n");
    std::filesystem::create_symlink("real.conf", root.path() / "etc/dovecot/link.conf");

    WriteJournal journal;
    {
        JournalScope scope(journal);
        ASSERT_TRUE(atomicWrite("/etc/postfix/main.cf", "new main\n", 0644));
        ASSERT_TRUE(atomicWrite("/etc/postfix/main.cf", "newer main\n", 0600));  // first state kept
        ASSERT_TRUE(atomicWrite("/etc/postfix/sql/new.cf", "fresh\n", 0640));
        ASSERT_TRUE(atomicWrite("/etc/dovecot/link.conf", "replaced link\n", 0640));
    }
    // Each path appears once, in the order of its first write, even though main.cf was written
    // twice.
    EXPECT_EQ(journal.paths(),
              (std::vector<std::string>{"/etc/postfix/main.cf", "/etc/postfix/sql/new.cf", "/etc/dovecot/link.conf"}));

    ASSERT_TRUE(journal.restore());
    EXPECT_EQ(root.read("etc/postfix/main.cf"), "old main\n");
    auto st = statOf("etc/postfix/main.cf");
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, 5000u);
    EXPECT_FALSE(std::filesystem::exists(root.path() / "etc/postfix/sql/new.cf"));
    EXPECT_TRUE(std::filesystem::is_symlink(root.path() / "etc/dovecot/link.conf"));
    EXPECT_EQ(std::filesystem::read_symlink(root.path() / "etc/dovecot/link.conf"), "real.conf");
    EXPECT_EQ(root.read("etc/dovecot/real.conf"), "linked\n");
}

// Only c.conf is recorded. a.conf and d.conf are written while no scope is open, and b.conf is
// written on another thread while the scope is open on this one.
TEST_F(Journal, RecordsOnlyForTheThreadThatHoldsTheScope) {
    WriteJournal journal;
    ASSERT_TRUE(atomicWrite("/etc/a.conf", "before any scope\n", 0644));
    EXPECT_TRUE(journal.paths().empty());
    {
        JournalScope scope(journal);
        std::thread other([] { ASSERT_TRUE(atomicWrite("/etc/b.conf", "other thread\n", 0644)); });
        other.join();
        ASSERT_TRUE(atomicWrite("/etc/c.conf", "this thread\n", 0644));
    }
    ASSERT_TRUE(atomicWrite("/etc/d.conf", "after the scope\n", 0644));
    EXPECT_EQ(journal.paths(), std::vector<std::string>{"/etc/c.conf"});
}

// restore does not stop at the first file it cannot put back. It keeps going, restores b.conf, and
// returns an error whose message names a.conf.
TEST_F(Journal, FailedRestoreNamesEveryFileAndTriesTheRest) {
    root.write("etc/x/a.conf", "a\n");
    root.write("etc/y/b.conf", "b\n");
    WriteJournal journal;
    {
        JournalScope scope(journal);
        ASSERT_TRUE(atomicWrite("/etc/x/a.conf", "A\n", 0644));
        ASSERT_TRUE(atomicWrite("/etc/y/b.conf", "B\n", 0644));
    }
    // a.conf's directory becomes a symbolic link, which the writer refuses to follow.
    std::filesystem::rename(root.path() / "etc/x", root.path() / "etc/x-moved");
    // After the rename, the path of a.conf's directory is a link to the moved directory, so
    // restoring a.conf fails.
    std::filesystem::create_directory_symlink("x-moved", root.path() / "etc/x");
    auto restored = journal.restore();
    ASSERT_FALSE(restored);
    EXPECT_NE(restored.error().message.find("/etc/x/a.conf"), std::string::npos) << restored.error().message;
    EXPECT_EQ(root.read("etc/y/b.conf"), "b\n");
}

}  // namespace
}  // namespace twql::mailconf
