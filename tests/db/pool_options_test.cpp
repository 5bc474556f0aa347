// Pool settings carried in the connection string: found in both forms, removed before
// libpq sees the string, checked; and Go-style durations.
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "db/pool_options.h"

using namespace std::chrono_literals;
using namespace twql::db;

namespace {

TEST(PoolConfig, SettingsAreTakenOutOfTheString) {
    struct Case {
        const char* in;
        const char* libpq;
        int maxConns;  // -1: the default
        int minConns;
        std::chrono::nanoseconds lifetime;
        std::chrono::nanoseconds idle;
        std::optional<std::chrono::nanoseconds> acquire;
    } cases[] = {
        {"postgresql://u:p@h/db", "postgresql://u:p@h/db", -1, 0, 1h, 30min, std::nullopt},
        {"postgresql://u:p@h/db?sslmode=disable&pool_max_conns=7&application_name=x",
         "postgresql://u:p@h/db?sslmode=disable&application_name=x", 7, 0, 1h, 30min, std::nullopt},
        {"postgres://h/db?pool_max_conns=2&pool_min_conns=1&pool_max_conn_lifetime=1h30m&"
         "pool_max_conn_idle_time=90s&pool_acquire_timeout=250ms",
         "postgres://h/db", 2, 1, 90min, 90s, 250ms},
        {"postgresql://h/db?pool_acquire_timeout=0", "postgresql://h/db", -1, 0, 1h, 30min, std::nullopt},
        {"postgresql://h/db?pool_max_conn_lifetime=0", "postgresql://h/db", -1, 0, 0ns, 30min, std::nullopt},
        {"postgresql://h/db?pool%5Fmax%5Fconns=3", "postgresql://h/db", 3, 0, 1h, 30min, std::nullopt},
        {"host=h dbname=db pool_max_conns=5 user=u", "host=h dbname=db user=u", 5, 0, 1h, 30min, std::nullopt},
        {"host=h password='a b\\' c' pool_max_conn_idle_time = 5m", "host=h password='a b\\' c'", -1, 0, 1h, 5min,
         std::nullopt},
        {"host=h pool_acquire_timeout='2s'", "host=h", -1, 0, 1h, 30min, 2s},
        {"", "", -1, 0, 1h, 30min, std::nullopt},
        {"host=h broken", "host=h broken", -1, 0, 1h, 30min, std::nullopt},  // left for libpq to refuse
    };
    for (const auto& c : cases) {
        auto config = parsePoolConfig(c.in);
        ASSERT_TRUE(config) << c.in << ": " << config.error().message;
        EXPECT_EQ(config->connString, c.libpq) << c.in;
        EXPECT_EQ(config->options.maxConns, c.maxConns < 0 ? defaultMaxConns() : c.maxConns) << c.in;
        EXPECT_EQ(config->options.minConns, c.minConns) << c.in;
        EXPECT_EQ(config->options.maxConnLifetime, c.lifetime) << c.in;
        EXPECT_EQ(config->options.maxConnIdleTime, c.idle) << c.in;
        EXPECT_EQ(config->options.acquireTimeout, c.acquire) << c.in;
    }
    EXPECT_GE(defaultMaxConns(), 4);
}

TEST(PoolConfig, BadSettingsAreRefused) {
    struct Case {
        const char* in;
        const char* message;
    } cases[] = {
        {"postgresql://h/db?pool_max_conns=0", "invalid pool_max_conns \"0\": want an integer of at least 1"},
        {"postgresql://h/db?pool_max_conns=x", "invalid pool_max_conns \"x\": want an integer of at least 1"},
        {"host=h pool_min_conns=-1", "invalid pool_min_conns \"-1\": want an integer of at least 0"},
        {"postgresql://h/db?pool_max_conn_lifetime=10",
         "invalid pool_max_conn_lifetime \"10\": want a duration such as \"90s\" or \"1h30m\""},
        {"postgresql://h/db?pool_acquire_timeout=-1s",
         "invalid pool_acquire_timeout \"-1s\": want a duration such as \"90s\" or \"1h30m\""},
        {"postgresql://h/db?pool_max_conns=2&pool_min_conns=3", "pool_min_conns (3) exceeds pool_max_conns (2)"},
    };
    for (const auto& c : cases) {
        auto config = parsePoolConfig(c.in);
        ASSERT_FALSE(config) << c.in;
        EXPECT_EQ(config.error().message, c.message);
    }
}

TEST(GoDuration, Forms) {
    struct Case {
        const char* in;
        std::optional<std::chrono::nanoseconds> want;
    } cases[] = {
        {"0", 0ns},
        {"90s", 90s},
        {"5m", 5min},
        {"1h30m", 90min},
        {"1.5s", 1500ms},
        {".5s", 500ms},
        {"250ms", 250ms},
        {"10us", 10us},
        {"10\xC2\xB5s", 10us},
        {"7ns", 7ns},
        {"-2m", -2min},
        {"+3s", 3s},
        {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
        {"", std::nullopt},
        {"10", std::nullopt},
        {"s", std::nullopt},
        {"1d", std::nullopt},
        {"1.s", 1s},
        {"1h 30m", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseGoDuration(c.in), c.want) << c.in;
}

}  // namespace
