// Sign-in throttling: the counting rules with a fake clock, and the sign-in handler's
// 429 answers in process (no bcrypt run while an address is locked).
#include "auth/login_throttle.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/auth_handler.h"
#include "auth/bcrypt.h"
#include "auth/token.h"
#include "core/settings.h"
#include "http/router.h"

namespace twql::auth {
namespace {

using namespace std::chrono_literals;

// Holds the time the throttle sees. fn() captures this object, so the clock must outlive any
// throttle built from it, and adding to t moves that throttle's time forward at once.
struct FakeClock {
    LoginThrottle::Clock::time_point t{std::chrono::hours(1000)};
    std::function<LoginThrottle::Clock::time_point()> fn() {
        return [this] { return t; };
    }
};

// Plain IPv4 keeps its text, IPv4-mapped IPv6 becomes its IPv4 form, other IPv6 shares one key per
// /64 prefix, and text that is no address is its own key.
TEST(LoginThrottle, KeysGroupIPv6ByPrefixAndMappedIPv4AsIPv4) {
    struct Case {
        const char* address;
        const char* key;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"not-an-address", "not-an-address"},
    };
    for (const auto& c : cases) EXPECT_EQ(LoginThrottle::key(c.address), c.key) << c.address;
}

TEST(LoginThrottle, TenFailuresWithinTheWindowLockUntilTheOldestLeavesIt) {
    FakeClock clock;
    LoginThrottle throttle(clock.fn());
    // The failures land at 0, 10, …, 80 s, and the clock then stands at 90 s; nine is below the
    // limit, so there is no lock yet.
    for (int i = 0; i < 9; ++i) {
        throttle.failed("192.0.2.7");
        clock.t += 10s;
    }
    EXPECT_EQ(throttle.retryAfterSeconds("192.0.2.7"), 0);
    throttle.failed("::ffff:192.0.2.7");  // the tenth, in mapped form: the same client
    // The first failure was 90 s ago; it leaves the 15-minute window in 810 s.
    EXPECT_EQ(throttle.retryAfterSeconds("192.0.2.7"), 810);
    EXPECT_EQ(throttle.retryAfterSeconds("192.0.2.8"), 0);  // other addresses are not affected

    // The clock is now 899.5 s after the first failure, so 0.5 s of lock remains.
    clock.t += 809s + 500ms;
    EXPECT_EQ(throttle.retryAfterSeconds("192.0.2.7"), 1);  // rounded up, never 0 while locked
    clock.t += 500ms;
    EXPECT_EQ(throttle.retryAfterSeconds("192.0.2.7"), 0);  // nine failures left in the window
    // One more failure brings the count back to ten, which locks again.
    throttle.failed("192.0.2.7");
    EXPECT_GT(throttle.retryAfterSeconds("192.0.2.7"), 0);
}

TEST(LoginThrottle, SuccessClearsTheAddressAndIPv6CountsPerPrefix) {
    FakeClock clock;
    LoginThrottle throttle(clock.fn());
    // Ten addresses in one /64 count as one client, so every address in that prefix is locked, but
    // the next prefix is not.
    for (int i = 0; i < 10; ++i) throttle.failed("2001:db8:1:2::" + std::to_string(i + 1));
    EXPECT_GT(throttle.retryAfterSeconds("2001:db8:1:2::ffff"), 0);
    EXPECT_EQ(throttle.retryAfterSeconds("2001:db8:1:3::1"), 0);
    // A success from any address of the prefix clears the count for the whole prefix.
    throttle.succeeded("2001:db8:1:2::1");
    EXPECT_EQ(throttle.retryAfterSeconds("2001:db8:1:2::ffff"), 0);

    for (int i = 0; i < 9; ++i) throttle.failed("192.0.2.9");
    clock.t += 15min;  // failures older than the window no longer count
    // The nine earlier failures are exactly 15 minutes old and already dropped, so only this one
    // counts.
    throttle.failed("192.0.2.9");
    EXPECT_EQ(throttle.retryAfterSeconds("192.0.2.9"), 0);
}

// Sets the administrator for the handler tests and clears it after.
class SignInThrottleTest : public ::testing::Test {
protected:
    // The static keeps the bcrypt hash for the whole run, so only the first test pays for hashing.
    // Each test gets fresh settings and a handler whose throttle reads this fixture's fake clock.
    void SetUp() override {
        static const std::string hash = *hashPassword("right-password");
        settings::replaceForTest({{"ADMIN_USER", "admin"}, {"ADMIN_HASH", hash}});
        SetJWTSecret("0123456789abcdef0123456789abcdef-test");
        auto handler = std::make_shared<api::AuthHandler>(std::make_shared<LoginThrottle>(clock.fn()));
        router.handle("POST", "/auth/login", [handler](http::Context& c) { handler->Login(c); });
    }
    void TearDown() override { settings::replaceForTest({}); }

    // Sends a JSON sign-in through the router in process; tests pick remoteAddr to choose which
    // client is counted.
    http::Response login(const std::string& address, const std::string& user, const std::string& password) {
        http::Request req;
        req.method = "POST";
        req.path = "/auth/login";
        req.remoteAddr = address;
        req.body = nlohmann::json{{"username", user}, {"password", password}}.dump();
        req.headers.emplace("Content-Type", "application/json");
        http::Response res;
        router.dispatch(req, res);
        return res;
    }

    FakeClock clock;
    http::Router router;
};

TEST_F(SignInThrottleTest, LockedAddressGets429WithRetryAfterAndNoBcryptRun) {
    // Failures for an unknown user and for a wrong password both count toward the ten.
    for (int i = 0; i < 10; ++i) {
        auto res = login("198.51.100.4", i % 2 ? "admin" : "nobody", "wrong");
        ASSERT_EQ(res.status, 401) << i;
    }
    // The bcrypt run counter must not move below: a locked address is refused before any password
    // is checked, even the right one.
    uint64_t before = bcryptStats().runs;
    for (const char* password : {"wrong", "right-password"}) {
        auto res = login("198.51.100.4", "admin", password);
        EXPECT_EQ(res.status, 429);
        // The clock has not moved since the failures, so the oldest still has the whole 900 s
        // window ahead.
        EXPECT_EQ(res.header("Retry-After"), "900");
        EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(nlohmann::json::parse(res.body),
                  nlohmann::json({{"error", "too many failed sign-ins, try again later"}}));
    }
    EXPECT_EQ(bcryptStats().runs, before);

    // Another address signs in as usual; after the window the locked one may again.
    EXPECT_EQ(login("198.51.100.5", "admin", "right-password").status, 200);
    clock.t += std::chrono::minutes(15);
    EXPECT_EQ(login("198.51.100.4", "admin", "right-password").status, 200);
}

TEST_F(SignInThrottleTest, SuccessClearsEarlierFailures) {
    // Without the reset on success, the second run would reach eighteen failures and the last
    // sign-in would get 429.
    for (int i = 0; i < 9; ++i) ASSERT_EQ(login("198.51.100.6", "admin", "wrong").status, 401);
    ASSERT_EQ(login("198.51.100.6", "admin", "right-password").status, 200);
    for (int i = 0; i < 9; ++i) ASSERT_EQ(login("198.51.100.6", "admin", "wrong").status, 401);
    EXPECT_EQ(login("198.51.100.6", "admin", "right-password").status, 200);
}

}  // namespace
}  // namespace twql::auth
