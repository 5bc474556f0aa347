/*
 * Tests the JWT secret check and the required-setting lookup, using values placed in the settings
 * store for one scope at a time. ScopedSetting swaps in a single key and clears the store when it
 * is destroyed, so each loop pass and each block sees only its own value. The table shows that
 * requireJWTSecret trims blanks, rejects placeholders in any letter case and then rejects values
 * under 32 characters. requireEnv returns values untrimmed and fails only when the key is absent.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/settings.h"

namespace {

// One setting for one scope; the checks read the settings, not the process environment.
struct ScopedSetting {
    explicit ScopedSetting(const char* key, const char* value) {
        twql::settings::replaceForTest({{key, value}});
    }
    ~ScopedSetting() { twql::settings::replaceForTest({}); }
};

}  // namespace

TEST(RequireJWTSecret, ChecksInOrderPlaceholderThenLength) {
    const std::string good(32, 'a');
    struct Case {
        std::string value;
        std::string wantError;  // empty: accepted
        std::string wantSecret;
    } cases[] = {
        {"", "JWT_SECRET is not set — generate one with `openssl rand -hex 32` and add it to /etc/tarnwell-quayline/.env", ""},
        {"   \t ", "JWT_SECRET is not set — generate one with `openssl rand -hex 32` and add it to /etc/tarnwell-quayline/.env", ""},
        {std::string(31, 'a'), "JWT_SECRET is too short (31 chars, need >=32). Generate one with `openssl rand -hex 32`.", ""},
        {good, "", good},
        {"  " + good + "\n", "", good},
        {"CHANGEME", "JWT_SECRET is set to a placeholder value (\"changeme\"). Replace it with a fresh random string from `openssl rand -hex 32`.", ""},
        {"Your-JWT-Secret-Change-In-Production", "JWT_SECRET is set to a placeholder value (\"your-jwt-secret-change-in-production\"). Replace it with a fresh random string from `openssl rand -hex 32`.", ""},
    };
    // CHANGEME is 8 characters, under the 32 minimum, yet it gets the placeholder message, which
    // quotes the value lower-cased, so the placeholder check runs first.
    for (const auto& c : cases) {
        ScopedSetting setting("JWT_SECRET", c.value.c_str());
        auto got = twql::requireJWTSecret();
        if (c.wantError.empty()) {
            ASSERT_TRUE(got) << c.value;
            EXPECT_EQ(*got, c.wantSecret);
        } else {
            ASSERT_FALSE(got) << c.value;
            EXPECT_EQ(got.error().message, c.wantError);
        }
    }
}

TEST(RequireEnv, BlankValueCountsAsSet) {
    {
        ScopedSetting setting("API_KEY", "  ");
        auto got = twql::requireEnv("API_KEY");
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, "  ");
    }
    // The inner block's destructor emptied the store, so the same key now counts as missing.
    auto missing = twql::requireEnv("API_KEY");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "required env var API_KEY is not set");
}
