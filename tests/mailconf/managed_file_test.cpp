// The reconciler's atomicWrite: parents made 0755, the mode asked for whatever the old
// file had, and a link or stale file at the old fixed temporary name left untouched.
#include "mailconf/managed_file.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "writer_fixture.h"

namespace twql::mailconf {
namespace {

using AtomicWrite = WriterTest;

TEST_F(AtomicWrite, ModesAndPlantedFiles) {
    ASSERT_TRUE(atomicWrite("/etc/postfix/sql/virtual_domains.cf", "one\n", 0640));
    EXPECT_EQ(written("/etc/postfix/sql/virtual_domains.cf"), "one\n");
    EXPECT_EQ(modeOf("/etc/postfix/sql"), 0755u);
    EXPECT_EQ(modeOf("/etc/postfix/sql/virtual_domains.cf"), 0640u);

    root.write("etc/dovecot/dovecot-sql.conf.ext", "old\n", 0666);
    std::filesystem::path victim = root.write("victim", "keep\n", 0600);
    std::filesystem::create_symlink(victim, root.path() / "etc/dovecot/dovecot-sql.conf.ext.twql-tmp");
    ASSERT_TRUE(atomicWrite("/etc/dovecot/dovecot-sql.conf.ext", "new\n", 0640));
    EXPECT_EQ(written("/etc/dovecot/dovecot-sql.conf.ext"), "new\n");
    EXPECT_EQ(modeOf("/etc/dovecot/dovecot-sql.conf.ext"), 0640u);
    EXPECT_EQ(root.read("victim"), "keep\n");
}

}  // namespace
}  // namespace twql::mailconf
