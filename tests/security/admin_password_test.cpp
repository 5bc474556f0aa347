// The administrator password change below the endpoint: the ADMIN_HASH line rewrite of
// the environment file, its atomic write and the update of the settings.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "auth/bcrypt.h"
#include "core/settings.h"
#include "security/admin_password.h"
#include "support/temp_root.h"

using twql::security::setAdminPassword;
namespace settings = twql::settings;

namespace {

class AdminPasswordFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root.path() / "etc/tarnwell-quayline");
        settings::replaceForTest({{"ADMIN_USER", "admin"}, {"ADMIN_HASH", "process-old"}});
    }
    void TearDown() override {
        settings::replaceForTest({});
    }
    std::string envFile() const { return root.read(kEnv); }
    static constexpr const char* kEnv = "etc/tarnwell-quayline/.env";
    twql::test::TempRoot root;
};

// The value of the one line the writer makes for ADMIN_HASH.
std::string hashInFile(const std::string& text) {
    size_t at = text.starts_with("ADMIN_HASH=") ? 0 : text.find("\nADMIN_HASH=");
    if (at == std::string::npos) return {};
    at = text.find('=', at) + 1;
    return text.substr(at, text.find('\n', at) - at);
}

// The text without the change-time line the writer appends with every new hash; empty
// when that line is missing or not a number of seconds.
std::string withoutChangeTime(const std::string& text) {
    static const std::regex changeTime("(^|\n)ADMIN_PASSWORD_CHANGED_AT=[0-9]+\n$");
    std::smatch m;
    if (!std::regex_search(text, m, changeTime)) return {};
    return text.substr(0, static_cast<size_t>(m.position(0))) + m[1].str();
}

}  // namespace

// Every line the reader takes for ADMIN_HASH counts: the first is replaced and later ones
// go, so the next start-up reads the new hash. H stands for the hash written.
TEST_F(AdminPasswordFile, FirstLineOfTheKeyIsReplacedLaterOnesDroppedOrOneAppended) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"replaced in place", "A=1\nADMIN_HASH=$2b$10$old\nB=2\n", "A=1\nADMIN_HASH=H\nB=2\n"},
        {"empty value", "ADMIN_HASH=\nB=2", "ADMIN_HASH=H\nB=2\n"},
        {"later duplicates dropped", "ADMIN_HASH=a\nX=1\nADMIN_HASH=b\n", "ADMIN_HASH=H\nX=1\n"},
        {"longer key left alone", "ADMIN_HASHES=x\nADMIN_HASH=old", "ADMIN_HASHES=x\nADMIN_HASH=H\n"},
        {"appended after final break", "A=1\n", "A=1\nADMIN_HASH=H\n"},
        {"appended without final break", "A=1", "A=1\nADMIN_HASH=H\n"},
        {"empty file", "", "ADMIN_HASH=H\n"},
        {"indented line is the key", " ADMIN_HASH=x\n", "ADMIN_HASH=H\n"},
        {"blanks around the equals sign", "ADMIN_USER=admin\nADMIN_HASH = $2b$10$old\n", "ADMIN_USER=admin\nADMIN_HASH=H\n"},
        {"exported", "export ADMIN_HASH=$2b$10$old\nADMIN_HASH=$2b$10$older\n", "ADMIN_HASH=H\n"},
        {"commented line left alone", "#ADMIN_HASH=x\n", "#ADMIN_HASH=x\nADMIN_HASH=H\n"},
        {"no equals sign: not the line", "ADMIN_HASH\n", "ADMIN_HASH\nADMIN_HASH=H\n"},
        {"carriage returns dropped", "ADMIN_HASH=old\r\nA=1\r\n", "ADMIN_HASH=H\nA=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        root.write(kEnv, c.text, 0600);
        ASSERT_TRUE(setAdminPassword("new secret"));
        std::string text = envFile();
        std::string hash = hashInFile(text);
        ASSERT_TRUE(hash.starts_with("$2b$10$")) << text;
        std::string want = c.want;
        want.replace(want.find("ADMIN_HASH=H") + 11, 1, hash);
        EXPECT_EQ(withoutChangeTime(text), want) << text;
    }
}

TEST_F(AdminPasswordFile, NewHashReachesFileAndSettings) {
    root.write(kEnv, "ADMIN_USER=admin\nADMIN_HASH=$2b$10$old\nOTHER=from-file\n", 0644);
    ASSERT_TRUE(setAdminPassword("new secret"));

    std::string text = envFile();
    std::string hash = hashInFile(text);
    EXPECT_TRUE(hash.starts_with("$2b$10$")) << text;
    EXPECT_EQ(withoutChangeTime(text), "ADMIN_USER=admin\nADMIN_HASH=" + hash + "\nOTHER=from-file\n") << text;
    EXPECT_EQ(settings::get("ADMIN_PASSWORD_CHANGED_AT"), text.substr(text.rfind('=') + 1, text.size() - text.rfind('=') - 2));
    EXPECT_TRUE(twql::auth::verifyPassword("new secret", hash));
    EXPECT_EQ(settings::get("ADMIN_HASH"), hash);
    EXPECT_EQ(settings::get("ADMIN_USER"), "admin");
    EXPECT_EQ(std::getenv("ADMIN_HASH"), nullptr);  // the process environment is left alone

    struct stat st {};
    ASSERT_EQ(::stat((root.path() / kEnv).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path() / "etc/tarnwell-quayline"),
                            std::filesystem::directory_iterator()),
              1);  // no temporary file left beside it
}

TEST_F(AdminPasswordFile, FailuresChangeNothing) {
    const std::string before = "ADMIN_USER=admin\nADMIN_HASH=$2b$10$old\n";
    root.write(kEnv, before);

    auto tooLong = setAdminPassword(std::string(73, 'p'));
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().message, "failed to hash password");

    // A file-size limit below the new text: the write fails before the rename, even as root.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = {8, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto unwritable = setAdminPassword("new secret");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().message, "cannot write env file: write /etc/tarnwell-quayline/.env: file too large");

    EXPECT_EQ(envFile(), before);
    EXPECT_EQ(settings::get("ADMIN_HASH"), "process-old");

    std::filesystem::remove(root.path() / kEnv);
    auto unreadable = setAdminPassword("new secret");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message, "cannot read env file: open /etc/tarnwell-quayline/.env: no such file or directory");
    EXPECT_FALSE(std::filesystem::exists(root.path() / kEnv));
    EXPECT_EQ(settings::get("ADMIN_HASH"), "process-old");
}
