// The webmail file on disk under a temporary root: status, the atomic save with mode and
// owner kept, the secret a save writes in place of a missing or placeholder one, and the
// regenerated secret.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "support/fake_tools.h"
#include "support/temp_root.h"
#include "webmail/webmail_file.h"

using namespace twql::webmail;
using twql::test::FakeTools;
using twql::test::TempRoot;

namespace {

// A path relative to the temporary root, which TempRoot sets as TWQL_ROOT.
constexpr const char* kFile = "etc/tarnwell-webmail/config.yaml";

class WebmailFile : public ::testing::Test {
protected:
    // PATH holds only the fake tools directory, so any systemctl the code under test runs is the
    // fake one, and its calls are recorded.
    void SetUp() override {
        ::setenv("PATH", tools.dir().c_str(), 1);
        // The config directory exists but the file does not; each test that wants a file writes
        // one itself.
        std::filesystem::create_directories(root.path() / "etc/tarnwell-webmail");
    }

    WebmailConfig onDisk() const { return parseWebmailConfig(root.read(kFile)); }
    // Keeps only the permission bits, including setuid, setgid and sticky, and masks off the file
    // type; if stat fails, the zeroed struct gives 0.
    mode_t fileMode() const {
        struct stat st {};
        ::stat((root.path() / kFile).c_str(), &st);
        return st.st_mode & 07777;
    }

    TempRoot root;
    FakeTools tools;
};

// The shape of a written secret: exactly 32 lowercase hex digits.
bool isHexSecret(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{32}")); }

}  // namespace

TEST_F(WebmailFile, StatusFollowsTheFileAndTheUnit) {
    // Without the file, status reports not-installed and never runs systemctl.
    auto none = getWebmailStatus();
    EXPECT_FALSE(none.Installed);
    EXPECT_EQ(none.State, "not-installed");
    EXPECT_TRUE(tools.allCalls().empty());

    root.write(kFile, "allow_custom_server: true\n");
    // The fake systemctl prints inactive and exits nonzero, and the state is taken from that
    // output.
    tools.respond("systemctl", "inactive\n", "", 3);
    auto stopped = getWebmailStatus();
    EXPECT_TRUE(stopped.Installed);
    EXPECT_EQ(stopped.State, "inactive");
    EXPECT_FALSE(stopped.Running);
    tools.respond("systemctl", "active\n");
    EXPECT_TRUE(getWebmailStatus().Running);
    EXPECT_EQ(tools.calls("systemctl").back(), (std::vector<std::string>{"is-active", "tarnwell-webmail"}));
}

TEST_F(WebmailFile, SaveCreatesWith0640AndKeepsAnExistingMode) {
    WebmailConfig c;
    c.Server.SessionSecret = "0123456789abcdef0123456789abcdef";
    // The first save creates the file with mode 0640; after a chmod to 0600, the next save keeps
    // 0600 instead of resetting it.
    ASSERT_TRUE(saveWebmailConfig(c));
    EXPECT_EQ(fileMode(), 0640u);
    ::chmod((root.path() / kFile).c_str(), 0600);
    c.AllowCustomServer = true;
    ASSERT_TRUE(saveWebmailConfig(c));
    EXPECT_EQ(fileMode(), 0600u);
    EXPECT_TRUE(onDisk().AllowCustomServer);
    // Nothing but the file itself is left in the directory (no temporary files).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path() / "etc/tarnwell-webmail"),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(WebmailFile, SaveKeepsTheFilesSecretOrWritesAFreshOneNeverThePlaceholder) {
    // An empty secret in the body means the secret already in the file is kept.
    root.write(kFile, "server:\n  session_secret: \"kept-secret-of-the-admin\"\n", 0640);
    WebmailConfig body;
    body.Server.SessionSecret = "";
    ASSERT_TRUE(saveWebmailConfig(body));
    EXPECT_EQ(onDisk().Server.SessionSecret, "kept-secret-of-the-admin");

    // No secret in the file (parses as the placeholder), the placeholder itself, or no file.
    for (const char* before : {"allow_custom_server: true\n", "server:\n  session_secret: CHANGE-ME-to-a-random-32-char-string\n", ""}) {
        // An empty string stands for deleting the file before the save.
        if (*before)
            root.write(kFile, before);
        else
            std::filesystem::remove(root.path() / kFile);
        // Each of the three cases must end with a fresh hex secret instead of the placeholder.
        ASSERT_TRUE(saveWebmailConfig(body)) << before;
        EXPECT_TRUE(isHexSecret(onDisk().Server.SessionSecret)) << before;
    }
    // A body that carries the placeholder itself is replaced with a hex secret too.
    body.Server.SessionSecret = std::string(kSessionSecretPlaceholder);
    ASSERT_TRUE(saveWebmailConfig(body));
    EXPECT_TRUE(isHexSecret(onDisk().Server.SessionSecret));
}

TEST_F(WebmailFile, SaveFailsWithoutTheDirectory) {
    // Without the directory the save fails, names the directory in its message, and does not
    // create it.
    std::filesystem::remove_all(root.path() / "etc/tarnwell-webmail");
    auto saved = saveWebmailConfig(WebmailConfig{});
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().message.find("/etc/tarnwell-webmail"), std::string::npos) << saved.error().message;
    EXPECT_FALSE(std::filesystem::exists(root.path() / "etc/tarnwell-webmail"));
}

TEST_F(WebmailFile, RegeneratedSecretKeepsEveryOtherSetting) {
    // With no file, regenerating fails with kNoConfigFile rather than creating a new file.
    EXPECT_EQ(regenerateSessionSecret().error().code, kNoConfigFile);
    root.write(kFile,
               "server:\n  listen_addr: \":9000\"\n  session_secret: \"old\"\nallow_custom_server: true\n"
               "mail_servers:\n  - name: A\n    imap_port: 993\n",
               0640);
    auto before = onDisk();
    ASSERT_TRUE(regenerateSessionSecret());
    auto after = onDisk();
    EXPECT_TRUE(isHexSecret(after.Server.SessionSecret));
    // Copying the old secret into the new config lets a single JSON comparison check that every
    // other setting, the server list included, came through unchanged.
    after.Server.SessionSecret = before.Server.SessionSecret;
    EXPECT_EQ(twql::jsonText(toJson(after)), twql::jsonText(toJson(before)));
}
