// The one file writer: content, mode and owner of the result, what it refuses to follow,
// what a failure leaves behind, mkdir -p and the single-line check.
#include "core/file_writer.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_root.h"

namespace twql {
namespace {

using test::TempRoot;
namespace fs = std::filesystem;

// Tests pass absolute paths such as /etc/x.conf to the writer and read the result under
// root.path(), so TempRoot decides where those paths land.
class FileWriter : public ::testing::Test {
protected:

    fs::path real(std::string_view rel) const { return root.path() / rel; }
    // Uses lstat so that a symbolic link at the path is described itself, which lets the link
    // tests see what replaced it.
    struct stat statOf(std::string_view rel) const {
        struct stat st {};
        EXPECT_EQ(::lstat(real(rel).c_str(), &st), 0) << rel;
        return st;
    }
    // Names in a directory other than the ones given: leftovers of a write.
    std::vector<std::string> extraNames(std::string_view rel, std::vector<std::string> expected) const {
        std::vector<std::string> extra;
        for (const auto& entry : fs::directory_iterator(real(rel))) {
            std::string name = entry.path().filename().string();
            if (std::find(expected.begin(), expected.end(), name) == expected.end()) extra.push_back(name);
        }
        return extra;
    }

    TempRoot root;
};

TEST_F(FileWriter, WritesContentWithModeAndCreatesParents) {
    // Under umask 077, modes left to the umask would lose their group and other bits, so 0640 and
    // 0755 below show the writer sets them exactly. The mask is restored at once for later tests.
    mode_t savedMask = ::umask(077);
    auto written = writeFileAtomic("/etc/app/conf.d/a.conf", "one\ntwo\n", {.mode = 0640, .parentMode = 0755});
    ::umask(savedMask);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(root.read("etc/app/conf.d/a.conf"), "one\ntwo\n");
    EXPECT_EQ(statOf("etc/app/conf.d/a.conf").st_mode & 07777, 0640u);
    EXPECT_EQ(statOf("etc/app").st_mode & 07777, 0755u) << "exact parent mode despite the umask";
    EXPECT_EQ(statOf("etc/app/conf.d").st_mode & 07777, 0755u);
    EXPECT_TRUE(extraNames("etc/app/conf.d", {"a.conf"}).empty());
}

TEST_F(FileWriter, NewModeReplacesTheOldFilesModeUnlessKeepingIsAsked) {
    root.write("etc/x.conf", "old\n", 0600);
    ::chown(real("etc/x.conf").c_str(), 1234, 2345);

    // Without keepExistingOwnerAndMode, the result takes the requested 0644 and the writing
    // process's uid, not the old file's 0600.
    ASSERT_TRUE(writeFileAtomic("/etc/x.conf", "new\n", {.mode = 0644}));
    EXPECT_EQ(statOf("etc/x.conf").st_mode & 07777, 0644u);
    EXPECT_EQ(statOf("etc/x.conf").st_uid, ::geteuid());

    ::chmod(real("etc/x.conf").c_str(), 0604);
    ::chown(real("etc/x.conf").c_str(), 1234, 2345);
    // With keepExistingOwnerAndMode, the old 0604 and 1234:2345 carry over to the new content, and
    // the requested 0644 is not used.
    ASSERT_TRUE(writeFileAtomic("/etc/x.conf", "kept\n", {.mode = 0644, .keepExistingOwnerAndMode = true}));
    EXPECT_EQ(root.read("etc/x.conf"), "kept\n");
    EXPECT_EQ(statOf("etc/x.conf").st_mode & 07777, 0604u);
    EXPECT_EQ(statOf("etc/x.conf").st_uid, 1234u);
    EXPECT_EQ(statOf("etc/x.conf").st_gid, 2345u);

    // Nothing to keep: the options apply.
    ASSERT_TRUE(writeFileAtomic("/etc/y.conf", "y\n", {.mode = 0600, .keepExistingOwnerAndMode = true}));
    EXPECT_EQ(statOf("etc/y.conf").st_mode & 07777, 0600u);
}

TEST_F(FileWriter, SetsOwnerAndGroup) {
    // Giving a file to another uid needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    ASSERT_TRUE(writeFileAtomic("/etc/owned", "x", {.mode = 0640, .uid = 5000, .gid = 5001}));
    EXPECT_EQ(statOf("etc/owned").st_uid, 5000u);
    EXPECT_EQ(statOf("etc/owned").st_gid, 5001u);
    EXPECT_EQ(statOf("etc/owned").st_mode & 07777, 0640u);
    // With only gid given, the group changes and the owner stays the writing process.
    ASSERT_TRUE(writeFileAtomic("/etc/group-only", "x", {.mode = 0640, .gid = 5001}));
    EXPECT_EQ(statOf("etc/group-only").st_uid, ::geteuid());
    EXPECT_EQ(statOf("etc/group-only").st_gid, 5001u);
}

TEST_F(FileWriter, LeavesStaleTemporaryFilesAndPlantedLinksAlone) {
    fs::path victim = root.write("victim", "secret\n", 0600);
    root.write("etc/x.conf", "old\n");
    // What a writer with a fixed temporary name would have opened and truncated.
    fs::create_symlink(victim, real("etc/x.conf.twql-tmp"));
    // A stale dot-prefixed file with the same suffix and mode 0666 must be neither reused nor
    // removed.
    root.write("etc/.x.conf.twql-tmp", "stale, world-readable\n", 0666);

    // The victim keeping its text and 0600, and no new names appearing in etc, show that the
    // writer opened neither prepared name.
    ASSERT_TRUE(writeFileAtomic("/etc/x.conf", "new\n", {.mode = 0640}));
    EXPECT_EQ(root.read("etc/x.conf"), "new\n");
    EXPECT_EQ(root.read("victim"), "secret\n");
    EXPECT_EQ(statOf("victim").st_mode & 07777, 0600u);
    EXPECT_EQ(root.read("etc/.x.conf.twql-tmp"), "stale, world-readable\n");
    EXPECT_TRUE(extraNames("etc", {"x.conf", "x.conf.twql-tmp", ".x.conf.twql-tmp"}).empty());
}

TEST_F(FileWriter, ReplacesALinkAtTheTargetInsteadOfWritingThroughIt) {
    fs::path victim = root.write("victim", "secret\n", 0600);
    fs::create_directories(real("etc"));
    fs::create_symlink(victim, real("etc/x.conf"));

    // Even when asked to keep owner and mode, the link's attributes are not taken: a regular file
    // with 0640 replaces the link, and the victim is untouched.
    ASSERT_TRUE(writeFileAtomic("/etc/x.conf", "new\n", {.mode = 0640, .keepExistingOwnerAndMode = true}));
    EXPECT_TRUE(S_ISREG(statOf("etc/x.conf").st_mode));
    EXPECT_EQ(statOf("etc/x.conf").st_mode & 07777, 0640u) << "a link's mode is not a file's mode";
    EXPECT_EQ(root.read("victim"), "secret\n");
}

TEST_F(FileWriter, RefusesALinkInPlaceOfTheParentDirectory) {
    fs::create_directories(real("elsewhere"));
    fs::create_directories(real("etc"));
    // etc/app is a link to another directory, so the write must fail naming that directory and
    // create nothing in the link's target.
    fs::create_directory_symlink(real("elsewhere"), real("etc/app"));

    auto written = writeFileAtomic("/etc/app/x.conf", "new\n");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "write /etc/app/x.conf: directory /etc/app is a symbolic link");
    EXPECT_TRUE(fs::is_empty(real("elsewhere")));
}

TEST_F(FileWriter, FailureLeavesTheTargetAndNoTemporaryFile) {
    root.write("etc/x.conf", "old\n", 0644);

    // A write that fails half-way: the file-size limit cuts it off with EFBIG.
    auto savedHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 8;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto written = writeFileAtomic("/etc/x.conf", std::string(100, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedHandler);

    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "write /etc/x.conf: file too large");
    // With the old content intact and no leftover names, a failed write removes its temporary file
    // and never touches the target.
    EXPECT_EQ(root.read("etc/x.conf"), "old\n");
    EXPECT_TRUE(extraNames("etc", {"x.conf"}).empty());

    // A rename that fails: a directory stands at the target.
    fs::create_directories(real("etc/d.conf/inner"));
    auto renamed = writeFileAtomic("/etc/d.conf", "x");
    ASSERT_FALSE(renamed);
    EXPECT_TRUE(renamed.error().text().starts_with("rename /etc/d.conf: ")) << renamed.error().text();
    EXPECT_TRUE(extraNames("etc", {"x.conf", "d.conf"}).empty());
}

TEST_F(FileWriter, MissingParentWithoutCreationIsAnError) {
    auto written = writeFileAtomic("/etc/none/x", "x", {.createParents = false});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "write /etc/none/x: no such file or directory");
}

TEST_F(FileWriter, MakeDirsCreatesMissingLevelsOnly) {
    fs::create_directories(real("etc/keep"));
    ::chmod(real("etc/keep").c_str(), 0700);
    mode_t savedMask = ::umask(027);
    // The trailing slash is accepted. Umask 027 would turn 0755 into 0750, yet new levels get
    // exactly 0755 while etc/keep stays 0700.
    auto made = makeDirs("/etc/keep/a/b/", 0755);
    ::umask(savedMask);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(statOf("etc/keep").st_mode & 07777, 0700u) << "an existing directory keeps its mode";
    EXPECT_EQ(statOf("etc/keep/a").st_mode & 07777, 0755u);
    EXPECT_EQ(statOf("etc/keep/a/b").st_mode & 07777, 0755u);
    // A path whose levels all exist already succeeds, whatever mode is asked.
    EXPECT_TRUE(makeDirs("/etc/keep/a/b", 0700)) << "existing directories are fine";

    root.write("etc/file", "x");
    // A regular file in the path stops creation, and the error names that component, not the full
    // path.
    auto blocked = makeDirs("/etc/file/sub", 0755);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().text(), "mkdir /etc/file: not a directory");
}

TEST(CheckSingleLine, RefusesLineBreaksAndNul) {
    struct Case {
        std::string value;
        bool ok;
    };
    // Blanks and tab pass, while LF, CR and NUL each fail, since any of them would let one value
    // spill onto another line, as the LD_PRELOAD case shows. The NUL case passes length 8 so the
    // string keeps the byte a plain literal would stop at.
    const std::vector<Case> cases = {
        {"", true},
        {"plain value with blanks\tand tab", true},
        {"a\nLD_PRELOAD=/tmp/x.so", false},
        {"carriage\rreturn", false},
        {"trailing\n", false},
        {std::string("nul\0byte", 8), false},
    };
    for (const auto& c : cases) {
        auto checked = checkSingleLine("MAIL_BASE_DIR", c.value);
        EXPECT_EQ(checked.has_value(), c.ok) << c.value;
        if (!checked) {
            // The message starts with the key name given.
            EXPECT_EQ(checked.error().text(), "MAIL_BASE_DIR: value contains a line break or NUL byte");
        }
    }
}

TEST(ErrnoText, LowerCaseSystemWording) {
    // These are lower-case forms of the system's error messages, as they appear inside the
    // writer's error texts.
    EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
    EXPECT_EQ(errnoText(EACCES), "permission denied");
    EXPECT_EQ(errnoText(ENOTDIR), "not a directory");
}

}  // namespace
}  // namespace twql
