#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/env_file.h"
#include "support/temp_dir.h"

using twql::EnvPairs;
using twql::parseEnvText;
using twql::persistEnvVar;
using twql::replaceEnvLine;

namespace {

// Runs a test body with TWQL_ROOT pointing at a fresh temporary root.
class EnvFileTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("TWQL_ROOT", root.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("TWQL_ROOT"); }
    std::string envFile() const { return root.read("etc/tarnwell-quayline/.env"); }
    mode_t modeOf(const char* rel) const {
        struct stat st {};
        EXPECT_EQ(::stat((root.path() / rel).c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    twql::test::TempDir root;
};

}  // namespace

TEST(ParseEnvText, ReadsValuesLiterally) {
    struct Case {
        const char* text;
        EnvPairs want;
    } cases[] = {
        {"A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}},
        {"# comment\n\n   # indented comment\nA=x", {{"A", "x"}}},
        {"  A  =  spaced value  \n", {{"A", "spaced value"}}},
        {"A=\"quoted\"\nB='single'\nC=\"mismatched'\n", {{"A", "quoted"}, {"B", "single"}, {"C", "\"mismatched'"}}},
        {"ADMIN_HASH=$2b$10$abcdefghijklmnopqrstuu\n", {{"ADMIN_HASH", "$2b$10$abcdefghijklmnopqrstuu"}}},
        {"A=b=c\n", {{"A", "b=c"}}},
        {"A=value # not a comment\n", {{"A", "value # not a comment"}}},
        {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        {"EMPTY=\n", {{"EMPTY", ""}}},
    };
    for (const auto& c : cases) {
        auto got = parseEnvText(c.text);
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST(ParseEnvText, RefusesMalformedLines) {
    for (const char* text : {"JUSTAWORD\n", "=value\n", "A B=1\n"}) EXPECT_FALSE(parseEnvText(text)) << text;
}

TEST(ReplaceEnvLine, ReplacesFirstMatchOnlyAndKeepsEverythingElse) {
    struct Case {
        const char* text;
        const char* key;
        const char* value;
        const char* want;
    } cases[] = {
        {"", "K", "v", "K=v\n"},
        {"# top\nMAIL_BASE_DIR=/a\nX=1\nMAIL_BASE_DIR=/b\n", "MAIL_BASE_DIR", "/new",
         "# top\nMAIL_BASE_DIR=/new\nX=1\nMAIL_BASE_DIR=/b\n"},
        {"A=1", "B", "2", "A=1\nB=2\n"},                                    // gains the final LF
        {"MAIL_BASE_DIR_OLD=/x\n", "MAIL_BASE_DIR", "/y", "MAIL_BASE_DIR_OLD=/x\nMAIL_BASE_DIR=/y\n"},
        {" K=indented\n", "K", "v", " K=indented\nK=v\n"},                  // column 0 only
        {"garbage line\nK=old\n", "K", "new", "garbage line\nK=new\n"},
        {"K=1\r\nL=2\r\n", "L", "3", "K=1\nL=3\n"},
    };
    for (const auto& c : cases) {
        auto got = replaceEnvLine(c.text, c.key, c.value);
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST(ReplaceEnvLine, RefusesOverlongLine) {
    std::string text = "A=" + std::string(70 * 1024, 'x') + "\n";
    EXPECT_FALSE(replaceEnvLine(text, "B", "1"));
}

TEST_F(EnvFileTest, PersistCreatesDirectoryAndFile) {
    ASSERT_TRUE(persistEnvVar("KEY", "value"));
    EXPECT_EQ(envFile(), "KEY=value\n");
    EXPECT_EQ(modeOf("etc/tarnwell-quayline/.env"), 0600u);
    EXPECT_EQ(modeOf("etc/tarnwell-quayline"), 0755u);
}

TEST_F(EnvFileTest, PersistedBcryptHashReadsBackIdentically) {
    const std::string hash = "$2b$10$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy";
    root.write("etc/tarnwell-quayline/.env", "# settings\nAPI_KEY=k\n", 0600);
    ASSERT_TRUE(persistEnvVar("ADMIN_HASH", hash));
    auto pairs = parseEnvText(envFile());
    ASSERT_TRUE(pairs);
    EXPECT_EQ(*pairs, (EnvPairs{{"API_KEY", "k"}, {"ADMIN_HASH", hash}}));
}

TEST_F(EnvFileTest, PersistLeavesFileUnchangedOnOverlongLine) {
    std::string original = "A=" + std::string(70 * 1024, 'x') + "\n";
    root.write("etc/tarnwell-quayline/.env", original, 0600);
    EXPECT_FALSE(persistEnvVar("B", "1"));
    EXPECT_EQ(envFile(), original);
}

TEST_F(EnvFileTest, PersistRefusesEmptyKey) {
    auto r = persistEnvVar("", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "empty key");
}

TEST_F(EnvFileTest, ReloadLetsTheFileWin) {
    root.write("etc/tarnwell-quayline/.env", "TWQL_TEST_RELOAD=from-file\n", 0600);
    ::setenv("TWQL_TEST_RELOAD", "from-env", 1);
    ASSERT_TRUE(twql::reloadEnvFile());
    EXPECT_STREQ(std::getenv("TWQL_TEST_RELOAD"), "from-file");
    ::unsetenv("TWQL_TEST_RELOAD");
}
