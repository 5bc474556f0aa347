#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/config.h"

namespace {

struct ScopedEnv {
    explicit ScopedEnv(const char* key, const char* value) : key(key) {
        if (value) ::setenv(key, value, 1);
        else ::unsetenv(key);
    }
    ~ScopedEnv() { ::unsetenv(key); }
    const char* key;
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
    for (const auto& c : cases) {
        ScopedEnv env("JWT_SECRET", c.value.c_str());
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
        ScopedEnv env("TWQL_TEST_REQUIRED", "  ");
        auto got = twql::requireEnv("TWQL_TEST_REQUIRED");
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, "  ");
    }
    auto missing = twql::requireEnv("TWQL_TEST_REQUIRED");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "required env var TWQL_TEST_REQUIRED is not set");
}
