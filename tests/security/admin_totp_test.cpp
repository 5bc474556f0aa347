// The administrator's second factor below the endpoints: its state in the environment
// file, written through the one writer, with the test's clock.
#include "security/admin_totp.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "auth/base32.h"
#include "auth/totp.h"
#include "core/env_file.h"
#include "core/host_path.h"
#include "core/settings.h"
#include "support/temp_root.h"

namespace settings = twql::settings;
namespace auth = twql::auth;
using namespace twql::security;

namespace {

// Each test starts from a file holding only the user and hash, loaded into settings, with a fixed
// clock so every code can be recomputed.
class AdminTotpState : public ::testing::Test {
protected:
    void SetUp() override {
        // The file starts at 0600, so a later check of that mode shows the writer kept it.
        root.write(kEnv, "ADMIN_USER=admin\nADMIN_HASH=h\n", 0600);
        ASSERT_TRUE(settings::load(envPath()));
    }
    // Emptying settings keeps one test's loaded values out of the next.
    void TearDown() override { settings::replaceForTest({}); }

    std::string envPath() const { return twql::hostPath(twql::kEnvFilePath).string(); }
    std::string envFile() const { return root.read(kEnv); }

    // Enrols and confirms at `now` with the code of now's step; keeps the secret.
    std::vector<std::string> enable() {
        // Begins an enrolment, keeps its decoded secret for codeAt, and confirms with the code of
        // now's step, which spends that step. Returns an empty vector on failure so callers' size
        // checks fail instead of indexing nothing.
        auto enrolment = beginAdminTotp("admin");
        EXPECT_TRUE(enrolment);
        // A failed result must not be dereferenced below.
        if (!enrolment) return {};
        key = *auth::base32Decode(enrolment->secret);
        auto codes = confirmAdminTotp(codeAt(0), now);
        EXPECT_TRUE(codes) << (codes ? "" : codes.error().message);
        return codes ? *codes : std::vector<std::string>{};
    }
    // The code of the step `offset` steps from now's.
    std::string codeAt(std::int64_t offset) const {
        // The step is computed signed with the offset and then cast, so offset -1 gives the code
        // of the step before now's.
        return auth::hotpCode(key, static_cast<std::uint64_t>(auth::totpStep(now) + offset), auth::kTotpDigits);
    }
    // Turns a result into one string, "ok" or its error code, so a single EXPECT_EQ compares it.
    static std::string errorCode(const auto& result) { return result ? std::string("ok") : result.error().code; }

    static constexpr const char* kEnv = "etc/tarnwell-quayline/.env";
    twql::test::TempRoot root;
    // A fixed instant makes every step reproducible, and tests advance it by hand.
    TotpTime now = TotpTime{std::chrono::seconds{1'800'000'015}};
    // The raw secret that codeAt hashes; it is empty until enable or a test sets it.
    std::string key;
};

}  // namespace

TEST_F(AdminTotpState, EnrolmentIsPendingUntilAFirstCodeConfirmsIt) {
    // Confirming before any enrolment is refused with its own code.
    EXPECT_EQ(errorCode(confirmAdminTotp("123456", now)), kTotpNoEnrolment);

    auto first = beginAdminTotp("admin");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->secret.size(), 32u);  // 20 bytes in base32
    EXPECT_EQ(first->uri, auth::otpauthUri("Tarnwell Quayline", "admin", first->secret));
    EXPECT_FALSE(adminTotpEnabled());
    // The secret is written as pending at once, while the second factor stays off.
    EXPECT_NE(envFile().find("ADMIN_TOTP_PENDING=" + first->secret + "\n"), std::string::npos);

    // A second enrolment replaces the first: the first secret's code no longer confirms.
    auto second = beginAdminTotp("admin");
    ASSERT_TRUE(second);
    EXPECT_NE(second->secret, first->secret);
    key = *auth::base32Decode(first->secret);
    // After the second enrolment, the first secret's current code no longer confirms.
    EXPECT_EQ(errorCode(confirmAdminTotp(codeAt(0), now)), kTotpWrongCode);
    key = *auth::base32Decode(second->secret);
    // A code two steps ahead is outside what confirmation accepts.
    EXPECT_EQ(errorCode(confirmAdminTotp(codeAt(2), now)), kTotpWrongCode);
    EXPECT_FALSE(adminTotpEnabled());

    // The current step's code confirms, returning ten recovery codes and turning the factor on.
    auto codes = confirmAdminTotp(codeAt(0), now);
    ASSERT_TRUE(codes);
    EXPECT_EQ(codes->size(), 10u);
    EXPECT_TRUE(adminTotpEnabled());

    // The file keeps the secret and the codes' digests, never the codes; 0600 as before.
    std::string text = envFile();
    EXPECT_NE(text.find("ADMIN_TOTP_SECRET=" + second->secret + "\n"), std::string::npos);
    EXPECT_NE(text.find("ADMIN_TOTP_PENDING=\n"), std::string::npos);
    EXPECT_NE(text.find(auth::recoveryCodeDigest(codes->front())), std::string::npos);
    for (const auto& code : *codes) EXPECT_EQ(text.find(code), std::string::npos) << code;
    // rfind from position 0 is a prefix test: the lines that were there before stay at the top.
    EXPECT_EQ(text.rfind("ADMIN_USER=admin\nADMIN_HASH=h\n", 0), 0u);
    struct stat st{};
    ASSERT_EQ(::stat((root.path() / kEnv).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// After enable spends step 0, that step is refused again, as are the step before it and a code two
// steps ahead. Step +1 is accepted once and then refused.
TEST_F(AdminTotpState, ACodeIsAcceptedOnceAndARestartKeepsTheLastStep) {
    enable();  // spends the code of now's step
    EXPECT_EQ(errorCode(useAdminSecondFactor(codeAt(0), "", now)), kTotpWrongCode);
    EXPECT_EQ(errorCode(useAdminSecondFactor(codeAt(-1), "", now)), kTotpWrongCode);
    EXPECT_EQ(errorCode(useAdminSecondFactor(codeAt(2), "", now)), kTotpWrongCode);
    EXPECT_EQ(useAdminSecondFactor(codeAt(1), "", now), SecondFactor::Code);
    EXPECT_EQ(errorCode(useAdminSecondFactor(codeAt(1), "", now)), kTotpWrongCode);

    // A restart reads the file again: the spent step stays spent.
    std::string spent = codeAt(1);
    // Emptying and reloading settings stands in for a restart, so only what is in the file
    // survives.
    settings::replaceForTest({});
    ASSERT_TRUE(settings::load(envPath()));
    EXPECT_TRUE(adminTotpEnabled());
    now += std::chrono::seconds(30);
    // The code spent before the reload is still refused after the clock moves 30 seconds.
    // codeAt(1), computed from the new time, is accepted.
    EXPECT_EQ(errorCode(useAdminSecondFactor(spent, "", now)), kTotpWrongCode);
    EXPECT_EQ(useAdminSecondFactor(codeAt(1), "", now), SecondFactor::Code);
}

// Each recovery code is accepted once. Entry ignores case and dashes, and an unknown or empty code
// is refused.
TEST_F(AdminTotpState, EachRecoveryCodeWorksOnce) {
    auto codes = enable();
    ASSERT_EQ(codes.size(), 10u);
    EXPECT_EQ(useAdminSecondFactor("", codes[3], now), SecondFactor::RecoveryCode);
    EXPECT_EQ(errorCode(useAdminSecondFactor("", codes[3], now)), kTotpWrongCode);
    // Typed in capitals without dashes, another one still works.
    std::string typed;
    for (char ch : codes[7])
        if (ch != '-') typed.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
    EXPECT_EQ(useAdminSecondFactor("", typed, now), SecondFactor::RecoveryCode);
    EXPECT_EQ(errorCode(useAdminSecondFactor("", "aaaa-bbbb-cccc-dddd", now)), kTotpWrongCode);
    EXPECT_EQ(errorCode(useAdminSecondFactor("", "", now)), kTotpWrongCode);
    // Spent after a restart too; the eight left are still there.
    ASSERT_TRUE(settings::load(envPath()));
    EXPECT_EQ(errorCode(useAdminSecondFactor("", codes[3], now)), kTotpWrongCode);
    EXPECT_EQ(useAdminSecondFactor("", codes[0], now), SecondFactor::RecoveryCode);
}

// While the factor is on, a new enrolment is refused and leaves the file byte for byte unchanged.
// The existing factor keeps working, and disabling allows enrolment again.
TEST_F(AdminTotpState, NoNewEnrolmentWhileOn) {
    enable();
    std::string before = envFile();
    EXPECT_EQ(errorCode(beginAdminTotp("admin")), kTotpAlreadyOn);
    EXPECT_EQ(envFile(), before);
    EXPECT_EQ(useAdminSecondFactor(codeAt(1), "", now), SecondFactor::Code);
    ASSERT_TRUE(disableAdminTotp());
    EXPECT_TRUE(beginAdminTotp("admin"));
}

// Disabling leaves each key in the file with an empty value, and both kinds of code are then
// refused as not enabled.
TEST_F(AdminTotpState, DisablingRemovesEveryValue) {
    auto codes = enable();
    ASSERT_TRUE(disableAdminTotp());
    EXPECT_FALSE(adminTotpEnabled());
    EXPECT_EQ(errorCode(useAdminSecondFactor(codeAt(1), "", now)), kTotpNotEnabled);
    EXPECT_EQ(errorCode(useAdminSecondFactor("", codes[0], now)), kTotpNotEnabled);
    std::string text = envFile();
    for (const char* line : {"ADMIN_TOTP_SECRET=\n", "ADMIN_TOTP_PENDING=\n", "ADMIN_TOTP_RECOVERY=\n", "ADMIN_TOTP_LAST_STEP=\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

// The file disappears between enrolment and confirmation. Confirmation then fails at the read, and
// the factor stays off.
TEST_F(AdminTotpState, AnUnwritableFileChangesNothing) {
    auto enrolment = beginAdminTotp("admin");
    ASSERT_TRUE(enrolment);
    key = *auth::base32Decode(enrolment->secret);
    std::filesystem::remove(root.path() / kEnv);
    auto codes = confirmAdminTotp(codeAt(0), now);
    ASSERT_FALSE(codes);
    EXPECT_EQ(codes.error().code, "read");
    EXPECT_FALSE(adminTotpEnabled());
}
