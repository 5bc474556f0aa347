// The administrator password change below the endpoint: the ADMIN_HASH line rewrite, the
// atomic write of the environment file and the update of the process environment.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "auth/bcrypt.h"
#include "core/environment.h"
#include "security/admin_password.h"
#include "support/temp_dir.h"

using twql::security::replaceAdminHashLine;
using twql::security::SetAdminPassword;

TEST(AdminHashLine, FirstFullLineIsReplacedOrOneAppended) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"replaced in place", "A=1\nADMIN_HASH=$2b$10$old\nB=2\n", "A=1\nADMIN_HASH=H\nB=2\n"},
        {"empty value", "ADMIN_HASH=\nB=2", "ADMIN_HASH=H\nB=2"},
        {"only the first", "ADMIN_HASH=a\nADMIN_HASH=b\n", "ADMIN_HASH=H\nADMIN_HASH=b\n"},
        {"longer key left alone", "ADMIN_HASHES=x\nADMIN_HASH=old", "ADMIN_HASHES=x\nADMIN_HASH=H"},
        {"appended after final break", "A=1\n", "A=1\n\nADMIN_HASH=H"},
        {"appended without final break", "A=1", "A=1\nADMIN_HASH=H"},
        {"empty file", "", "\nADMIN_HASH=H"},
        {"indented line is not the key", " ADMIN_HASH=x\n", " ADMIN_HASH=x\n\nADMIN_HASH=H"},
        {"too short to be the line", "ADMIN_HASH\n", "ADMIN_HASH\n\nADMIN_HASH=H"},
        {"carriage returns kept elsewhere", "ADMIN_HASH=old\r\nA=1\r\n", "ADMIN_HASH=H\nA=1\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(replaceAdminHashLine(c.text, "H"), c.want) << c.name;
}

namespace {

class AdminPasswordFile : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TWQL_ROOT", root.path().c_str(), 1);
        std::filesystem::create_directories(root.path() / "etc/tarnwell-quayline");
        twql::envSet("ADMIN_HASH", "process-old");
    }
    void TearDown() override { ::unsetenv("TWQL_ROOT"); }
    std::string envFile() const { return root.read(kEnv); }
    static constexpr const char* kEnv = "etc/tarnwell-quayline/.env";
    twql::test::TempDir root;
};

// The ADMIN_HASH value of the first such line.
std::string hashInFile(const std::string& text) {
    size_t at = text.find("ADMIN_HASH=");
    if (at == std::string::npos) return {};
    size_t end = text.find('\n', at);
    return text.substr(at + 11, end == std::string::npos ? std::string::npos : end - at - 11);
}

}  // namespace

TEST_F(AdminPasswordFile, NewHashReachesFileAndProcess) {
    root.write(kEnv, "ADMIN_USER=admin\nADMIN_HASH=$2b$10$old\nOTHER=from-file\n", 0644);
    twql::envSet("OTHER", "from-process");
    ASSERT_TRUE(SetAdminPassword("new secret"));

    std::string text = envFile();
    std::string hash = hashInFile(text);
    EXPECT_TRUE(hash.starts_with("$2b$10$")) << text;
    EXPECT_EQ(text, "ADMIN_USER=admin\nADMIN_HASH=" + hash + "\nOTHER=from-file\n");
    EXPECT_TRUE(twql::auth::verifyPassword("new secret", hash));
    EXPECT_EQ(twql::envGet("ADMIN_HASH"), hash);
    EXPECT_EQ(twql::envGet("OTHER"), "from-file");  // the file wins the reload

    struct stat st {};
    ASSERT_EQ(::stat((root.path() / kEnv).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(root.path() / "etc/tarnwell-quayline/.env.tmp"));
}

TEST_F(AdminPasswordFile, LaterDuplicateLineDoesNotWinTheReload) {
    root.write(kEnv, "ADMIN_HASH=$2b$10$first\nADMIN_HASH=$2b$10$second\n");
    ASSERT_TRUE(SetAdminPassword("new secret"));
    std::string hash = hashInFile(envFile());
    EXPECT_EQ(twql::envGet("ADMIN_HASH"), hash);
    EXPECT_TRUE(twql::auth::verifyPassword("new secret", twql::envGet("ADMIN_HASH")));
}

TEST_F(AdminPasswordFile, FailuresChangeNothing) {
    const std::string before = "ADMIN_USER=admin\nADMIN_HASH=$2b$10$old\n";
    root.write(kEnv, before);

    auto tooLong = SetAdminPassword(std::string(73, 'p'));
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().message, "failed to hash password");

    // A directory where the temporary file goes: the write fails before the rename.
    std::filesystem::create_directories(root.path() / "etc/tarnwell-quayline/.env.tmp");
    auto unwritable = SetAdminPassword("new secret");
    ASSERT_FALSE(unwritable);
    EXPECT_TRUE(unwritable.error().message.starts_with("cannot write env file: open /etc/tarnwell-quayline/.env.tmp: "))
        << unwritable.error().message;

    EXPECT_EQ(envFile(), before);
    EXPECT_EQ(twql::envGet("ADMIN_HASH"), "process-old");

    std::filesystem::remove(root.path() / kEnv);
    auto unreadable = SetAdminPassword("new secret");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().message.starts_with("cannot read env file: open /etc/tarnwell-quayline/.env: "))
        << unreadable.error().message;
    EXPECT_EQ(twql::envGet("ADMIN_HASH"), "process-old");
}
