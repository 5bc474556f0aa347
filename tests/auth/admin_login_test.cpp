/*
 * Tests ValidateAdminLogin against settings installed with settings::replaceForTest. The tests
 * cover exact name matching, the hash forms accepted, reading the settings on every call, and one
 * bcrypt run per failed attempt. The bcryptStats counters also check the cap on concurrent bcrypt
 * runs. The fixture clears the settings after each test.
 */
#include "auth/admin_login.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/bcrypt.h"
#include "core/settings.h"

namespace twql::auth {
namespace {

// Hashed once: each bcrypt run costs tens of milliseconds.
const std::string& adminHash() {
    // A function-local static is initialised once, even if several tests call this first.
    static const std::string hash = *hashPassword("s3cret-Pass");
    return hash;
}

// ADMIN_USER and ADMIN_HASH come from the settings; each test leaves them empty.
class AdminLoginTest : public ::testing::Test {
protected:
    void TearDown() override { settings::replaceForTest({}); }
    static void setAdmin(const char* user, const std::string& hash) {
        settings::replaceForTest({{"ADMIN_USER", user}, {"ADMIN_HASH", hash}});
    }
};

TEST_F(AdminLoginTest, Table) {
    struct Case {
        const char* name;
        const char* envUser;  // nullptr: unset
        std::string envHash;
        std::string user;
        std::string password;
        bool accepted;
    };
    const Case cases[] = {
        {"right name and password", "admin", adminHash(), "admin", "s3cret-Pass", true},
        {"wrong password", "admin", adminHash(), "admin", "s3cret-pass", false},
        {"empty password", "admin", adminHash(), "admin", "", false},
        {"name in other case", "admin", adminHash(), "Admin", "s3cret-Pass", false},
        {"name with trailing blank", "admin", adminHash(), "admin ", "s3cret-Pass", false},
        {"name prefix", "admin", adminHash(), "adm", "s3cret-Pass", false},
        {"no administrator (unset)", nullptr, adminHash(), "admin", "s3cret-Pass", false},
        {"no administrator (empty name)", "", adminHash(), "", "s3cret-Pass", false},
        {"no hash", "admin", "", "admin", "s3cret-Pass", false},
        {"unparsable hash", "admin", "not-a-hash", "admin", "s3cret-Pass", false},
        {"hash stored in mailbox form", "admin", "{BLF-CRYPT}" + adminHash(), "admin", "s3cret-Pass", false},
        {"hash of another implementation", "root", "$2y$10$.vGA1O9wmRjrwAVXD98HNOgsNpDczlqm3Jq7KnEd1rVAGv3Fykk1a",
         "root", "rasmuslerdorf", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null envUser leaves ADMIN_USER out of the settings entirely, which differs from the
        // case that sets it to an empty string.
        if (c.envUser) settings::replaceForTest({{"ADMIN_USER", c.envUser}, {"ADMIN_HASH", c.envHash}});
        else settings::replaceForTest({{"ADMIN_HASH", c.envHash}});
        EXPECT_EQ(ValidateAdminLogin(c.user, c.password), c.accepted);
    }
}

TEST_F(AdminLoginTest, SettingsAreReadAtEachCall) {
    setAdmin("admin", adminHash());
    EXPECT_TRUE(ValidateAdminLogin("admin", "s3cret-Pass"));

    auto newHash = hashPassword("n3w-Pass");
    ASSERT_TRUE(newHash);
    setAdmin("admin", *newHash);
    // The old password fails right after the hash changes, which shows that nothing from the
    // earlier call is cached.
    EXPECT_FALSE(ValidateAdminLogin("admin", "s3cret-Pass"));
    EXPECT_TRUE(ValidateAdminLogin("admin", "n3w-Pass"));

    setAdmin("boss", *newHash);
    EXPECT_FALSE(ValidateAdminLogin("admin", "n3w-Pass"));
    EXPECT_TRUE(ValidateAdminLogin("boss", "n3w-Pass"));
}

TEST_F(AdminLoginTest, UnknownNameCostsTheSameBcryptRunAsAWrongPassword) {
    // Answering an unknown name without bcrypt would tell by timing which names exist.
    struct Case {
        const char* name;
        const char* envUser;
        const char* user;
    } cases[] = {
        {"wrong password", "admin", "admin"},
        {"unknown name", "admin", "root"},
        {"name in other case", "admin", "Admin"},
        {"no administrator yet", "", "admin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setAdmin(c.envUser, adminHash());
        // The counter is shared across the process, so the difference assumes no other bcrypt run
        // happens during the call.
        uint64_t before = bcryptStats().runs;
        EXPECT_FALSE(ValidateAdminLogin(c.user, "not-the-password"));
        // Exactly one run in every case, including an unknown name and an empty configured name,
        // so the time taken cannot tell these cases apart.
        EXPECT_EQ(bcryptStats().runs - before, 1u);
    }
}

TEST(Bcrypt, AtMostOneRunPerCpuAtOnce) {
    const std::string hash = *hashPassword("x");
    // hardware_concurrency may return 0, hence the floor of 1.
    unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    // 3 * cpus + 2 threads outnumber the CPUs, so the cap is actually reached; the verify results
    // are ignored.
    for (unsigned i = 0; i < 3 * cpus + 2; ++i) threads.emplace_back([&] { verifyPassword("y", hash); });
    for (auto& t : threads) t.join();
    // The lower bound shows the runs were counted at all; the upper bound checks the cap of one
    // run per CPU.
    EXPECT_GE(bcryptStats().peakConcurrent, 1);
    EXPECT_LE(bcryptStats().peakConcurrent, static_cast<int>(cpus));
}

}  // namespace
}  // namespace twql::auth
