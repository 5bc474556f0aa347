// The settings object: what start-up takes from the process environment and the
// environment file, and persist, the one writer of /etc/tarnwell-quayline/.env.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/env_file.h"
#include "core/environment.h"
#include "core/process.h"
#include "core/settings.h"
#include "support/fake_tools.h"
#include "support/temp_root.h"

namespace settings = twql::settings;
using twql::EnvPairs;

// Needed to compare the environ array pointer before and after persist.
extern char** environ;

namespace {

// Relative to the TempRoot, which maps /etc/tarnwell-quayline/.env onto this path.
constexpr const char* kEnv = "etc/tarnwell-quayline/.env";

class SettingsTest : public ::testing::Test {
protected:
    // The settings are process-wide, so they are reset before and after each test to keep values
    // from leaking between tests.
    void SetUp() override {
        settings::replaceForTest({});
    }
    void TearDown() override {
        settings::replaceForTest({});
    }
    std::string envFile() const { return root.read(kEnv); }
    std::string envPath() const { return (root.path() / kEnv).string(); }
    mode_t modeOf(const char* rel) const {
        struct stat st {};
        EXPECT_EQ(::stat((root.path() / rel).c_str(), &st), 0);
        // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
        return st.st_mode & 07777;
    }
    twql::test::TempRoot root;
};

// Sets (or, with nullptr, unsets) a variable for one scope.
struct ScopedEnv {
    ScopedEnv(const char* key, const char* value) : key(key) {
        if (value) ::setenv(key, value, 1);
        else ::unsetenv(key);
    }
    // Always unsets on exit, whatever value the variable had before the scope.
    ~ScopedEnv() { ::unsetenv(key); }
    const char* key;
};

}  // namespace

// The environment wins even when set to an empty value. For a key only in the file, its first line
// wins. "export", spaces around '=' and single quotes are accepted, with '$' kept literal.
// LOG_FORMAT is read only from the environment, and unknown keys are dropped.
TEST_F(SettingsTest, LoadTakesTheEnvironmentFirstThenTheFirstLineOfTheFile) {
    root.write(kEnv,
               "API_KEY=from-file\n"
               "export ADMIN_USER = first\n"
               "ADMIN_USER=second\n"
               "ADMIN_HASH='$2b$10$quoted'\n"
               "MAIL_BASE_DIR=/srv/mail\n"
               "LOG_FORMAT=json\n"
               "TWQL_UNKNOWN=x\n",
               0600);
    ScopedEnv api("API_KEY", "from-environment");
    ScopedEnv empty("MAIL_BASE_DIR", "");  // set, though empty: still the environment's
    ScopedEnv user("ADMIN_USER", nullptr);
    ScopedEnv hash("ADMIN_HASH", nullptr);
    ScopedEnv format("LOG_FORMAT", nullptr);
    ASSERT_TRUE(settings::load(envPath()));
    EXPECT_EQ(settings::get("API_KEY"), "from-environment");
    EXPECT_EQ(settings::get("ADMIN_USER"), "first");
    EXPECT_EQ(settings::get("ADMIN_HASH"), "$2b$10$quoted");
    EXPECT_EQ(settings::get("MAIL_BASE_DIR"), "");
    EXPECT_EQ(settings::get("LOG_FORMAT"), "");  // from the process environment only
    EXPECT_EQ(settings::get("TWQL_UNKNOWN"), "");
}

// A missing file and a file with an unparsable line both make load fail, and each keeps the
// environment's value.
TEST_F(SettingsTest, LoadWithoutAFileKeepsTheEnvironmentAndReportsIt) {
    ScopedEnv api("API_KEY", "k");
    root.write("etc/tarnwell-quayline/broken.env", "API_KEY=file\nnot a setting\n");
    for (std::string path : {envPath(), (root.path() / "etc/tarnwell-quayline/broken.env").string()}) {
        EXPECT_FALSE(settings::load(path)) << path;
        EXPECT_EQ(settings::get("API_KEY"), "k") << path;
    }
}

// Values read from the file stay in the settings: a line such as LD_PRELOAD (unknown) or
// a known key never reaches the environment that tools run as root inherit.
TEST_F(SettingsTest, FileValuesAreNotExportedToChildProcesses) {
    // Both are unset so they can only come from the file, and the getenv checks show the file
    // values were not exported.
    ScopedEnv base("MAIL_BASE_DIR", nullptr);
    ScopedEnv preload("LD_PRELOAD", nullptr);
    root.write(kEnv, "MAIL_BASE_DIR=/srv/mail\nLD_PRELOAD=/nonexistent/twql-test.so\n", 0600);
    ASSERT_TRUE(settings::load(envPath()));
    EXPECT_EQ(settings::get("MAIL_BASE_DIR"), "/srv/mail");
    EXPECT_EQ(std::getenv("LD_PRELOAD"), nullptr);
    EXPECT_EQ(std::getenv("MAIL_BASE_DIR"), nullptr);

    twql::test::FakeTools tools;
    // ${VAR-unset} prints "unset" only when the variable is absent, so an exported empty value
    // would still show up.
    tools.setBody("show-env", R"(printf '%s|%s' "${LD_PRELOAD-unset}" "${MAIL_BASE_DIR-unset}")");
    auto out = twql::runOutput({"show-env"});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, "unset|unset");
}

TEST_F(SettingsTest, PersistCreatesDirectoryAndFile) {
    // Starts from an empty root, so persist must create the directory as well as the file.
    ASSERT_TRUE(settings::persist({{"KEY", "value"}}));
    EXPECT_EQ(envFile(), "KEY=value\n");
    EXPECT_EQ(modeOf(kEnv), 0600u);
    EXPECT_EQ(modeOf("etc/tarnwell-quayline"), 0755u);
}

// The file is replaced through a fresh temporary file: nothing planted beside it (a link at
// a fixed temporary name) or in its place is written through.
TEST_F(SettingsTest, PersistNeverWritesThroughALink) {
    // Two links are planted: one at the .env.tmp name and one in place of .env itself.
    root.write("victim/shadow", "root:*:19000::::::\n", 0600);
    std::filesystem::create_directories(root.path() / "etc/tarnwell-quayline");
    std::filesystem::create_symlink(root.path() / "victim/shadow", root.path() / "etc/tarnwell-quayline/.env.tmp");
    root.write("victim/old.env", "API_KEY=k\n", 0644);
    std::filesystem::create_symlink(root.path() / "victim/old.env", root.path() / kEnv);
    ASSERT_TRUE(settings::persist({{"ADMIN_USER", "admin"}}));
    EXPECT_EQ(root.read("victim/shadow"), "root:*:19000::::::\n");
    EXPECT_EQ(root.read("victim/old.env"), "API_KEY=k\n");
    EXPECT_FALSE(std::filesystem::is_symlink(root.path() / kEnv));
    // The old values are read through the link, then the link is replaced by a regular file
    // holding the merged result.
    EXPECT_EQ(envFile(), "API_KEY=k\nADMIN_USER=admin\n");
    EXPECT_EQ(modeOf(kEnv), 0600u);
}

TEST_F(SettingsTest, PersistWritesAllPairsOnceAndUpdatesTheSettings) {
    // A comment, a spaced ADMIN_HASH line and a later exported duplicate of the same key, at mode
    // 0644.
    root.write(kEnv, "# settings\nADMIN_HASH = $2b$10$old\nAPI_KEY=k\nexport ADMIN_HASH=$2b$10$older\n", 0644);
    const std::string hash = "$2b$10$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy";
    ASSERT_TRUE(settings::persist({{"ADMIN_USER", "admin"}, {"ADMIN_HASH", hash}, {"TWQL_OTHER", "x"}}));
    // The first ADMIN_HASH line is rewritten in place as KEY=value and the later duplicate is
    // dropped. The comment stays, new keys are appended in the order given, and the mode drops
    // from 0644 to 0600.
    EXPECT_EQ(envFile(), "# settings\nADMIN_HASH=" + hash + "\nAPI_KEY=k\nADMIN_USER=admin\nTWQL_OTHER=x\n");
    EXPECT_EQ(modeOf(kEnv), 0600u);
    EXPECT_EQ(settings::get("ADMIN_USER"), "admin");
    EXPECT_EQ(settings::get("ADMIN_HASH"), hash);
    EXPECT_EQ(settings::get("TWQL_OTHER"), "");  // written, but not a setting of ours

    // What the next start-up reads is what was written, "$" signs included.
    auto pairs = twql::parseEnvText(envFile());
    ASSERT_TRUE(pairs);
    EXPECT_EQ(*pairs, (EnvPairs{{"ADMIN_HASH", hash}, {"API_KEY", "k"}, {"ADMIN_USER", "admin"}, {"TWQL_OTHER", "x"}}));
    // Clears the settings and unsets the environment so the reload must take the hash from the
    // file.
    settings::replaceForTest({});
    ScopedEnv user("ADMIN_USER", nullptr);
    ScopedEnv h("ADMIN_HASH", nullptr);
    ASSERT_TRUE(settings::load(envPath()));
    EXPECT_EQ(settings::get("ADMIN_HASH"), hash);
    // No temporary file is left beside it.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root.path() / "etc/tarnwell-quayline"))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(SettingsTest, PersistRefusesLineBreaksAndBadKeysLeavingEverythingAsItWas) {
    const std::string before = "MAIL_BASE_DIR=/var/mail/vhosts\nADMIN_USER=admin\n";
    root.write(kEnv, before, 0600);
    // Settings seeded to match the file, so each row can check that neither changed.
    settings::replaceForTest({{"MAIL_BASE_DIR", "/var/mail/vhosts"}, {"ADMIN_USER", "admin"}});
    struct Case {
        const char* name;
        EnvPairs pairs;
        std::string error;
    } cases[] = {
        {"LF", {{"MAIL_BASE_DIR", "/srv/mail\nLD_PRELOAD=/tmp/x.so"}},
         "MAIL_BASE_DIR: value contains a line break or NUL byte"},
        {"CR", {{"MAIL_BASE_DIR", "/srv/mail\rX=1"}},
         "MAIL_BASE_DIR: value contains a line break or NUL byte"},
        {"NUL", {{"ADMIN_USER", std::string("adm\0in", 6)}},
         "ADMIN_USER: value contains a line break or NUL byte"},
        {"second pair", {{"ADMIN_USER", "root"}, {"ADMIN_HASH", "h\n"}},
         "ADMIN_HASH: value contains a line break or NUL byte"},
        {"empty key", {{"", "x"}}, "empty key"},
        {"key with blank", {{"A B", "x"}}, "invalid key \"A B\""},
        {"key with LF", {{"A\nB", "x"}}, "invalid key \"A\nB\""},
        {"key twice", {{"ADMIN_USER", "a"}, {"ADMIN_USER", "b"}}, "duplicate key \"ADMIN_USER\""},
    };
    for (const auto& c : cases) {
        auto r = settings::persist(c.pairs);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.error) << c.name;
        EXPECT_EQ(envFile(), before) << c.name;
        EXPECT_EQ(settings::get("MAIL_BASE_DIR"), "/var/mail/vhosts") << c.name;
        EXPECT_EQ(settings::get("ADMIN_USER"), "admin") << c.name;
    }
}

TEST_F(SettingsTest, PersistFailuresLeaveFileAndSettingsUnchanged) {
    // A file of over 70 KiB makes persist fail at the read step, and the file is left as it was.
    std::string overlong = "A=" + std::string(70 * 1024, 'x') + "\n";
    root.write(kEnv, overlong, 0600);
    auto tooLong = settings::persist({{"ADMIN_USER", "admin"}});
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().code, "read");
    EXPECT_EQ(envFile(), overlong);
    EXPECT_EQ(settings::get("ADMIN_USER"), "");

    std::filesystem::remove(root.path() / kEnv);
    // With fileMustExist a missing file is an error, not a new file. The message names the path as
    // seen inside the root.
    auto missing = settings::persist({{"ADMIN_USER", "admin"}}, {.fileMustExist = true});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "read");
    EXPECT_EQ(missing.error().message, "open /etc/tarnwell-quayline/.env: no such file or directory");
    EXPECT_FALSE(std::filesystem::exists(root.path() / kEnv));
    EXPECT_EQ(settings::get("ADMIN_USER"), "");
}

// Nothing after start-up touches the process environment: not the array, not a value.
TEST_F(SettingsTest, PersistNeverChangesTheProcessEnvironment) {
    ScopedEnv hash("ADMIN_HASH", "from-service-manager");
    root.write(kEnv, "ADMIN_HASH=old\n", 0600);
    // Both the array pointer and its contents are compared, because adding or changing a variable
    // can reallocate environ.
    char** before = environ;
    auto snapshot = twql::envSnapshot();
    ASSERT_TRUE(settings::persist({{"ADMIN_HASH", "new"}, {"ADMIN_USER", "admin"}}));
    EXPECT_EQ(environ, before);
    EXPECT_EQ(twql::envSnapshot(), snapshot);
    EXPECT_EQ(settings::get("ADMIN_HASH"), "new");
}

// 8 threads each write 10 values for their own key. The final file must hold all 8 keys, each with
// its last value "9", so no read-modify-write may drop another thread's key.
TEST_F(SettingsTest, ConcurrentPersistsLoseNoKey) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i] {
            for (int j = 0; j < 10; ++j)
                ASSERT_TRUE(settings::persist({{"K" + std::to_string(i), std::to_string(j)}}));
        });
    for (auto& t : threads) t.join();
    auto pairs = twql::parseEnvText(envFile());
    ASSERT_TRUE(pairs);
    ASSERT_EQ(pairs->size(), 8u);
    for (const auto& [key, value] : *pairs) EXPECT_EQ(value, "9") << key;
}
