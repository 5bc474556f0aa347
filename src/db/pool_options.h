// The pool's own settings, read from the connection string and removed from it before
// libpq sees it (libpq refuses keywords it does not know). Accepted in a URL's query
// ("postgresql://h/db?pool_max_conns=8") or as keyword=value pairs ("host=h pool_max_conns=8"):
//
//   pool_max_conns           most connections open at once        default max(4, CPUs)
//   pool_min_conns           idle connections kept open although
//                            past pool_max_conn_idle_time          default 0
//   pool_max_conn_lifetime   a connection older than this is
//                            closed when it is next released or
//                            picked from the idle list             default 1h
//   pool_max_conn_idle_time  an idle connection unused this long
//                            is closed at the next acquire/release default 30m
//   pool_acquire_timeout     longest wait for a free connection    default none
//
// Durations are written as in Go: "90s", "5m", "1h30m", "250ms"; "0" means no limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace twql::db {

struct PoolOptions {
    int maxConns = 4;
    int minConns = 0;
    std::chrono::nanoseconds maxConnLifetime = std::chrono::hours(1);     // zero: no limit
    std::chrono::nanoseconds maxConnIdleTime = std::chrono::minutes(30);  // zero: no limit
    std::optional<std::chrono::nanoseconds> acquireTimeout;               // none: wait as long as the caller's deadline
};

struct PoolConfig {
    std::string connString;  // what libpq gets: the input without the pool's parameters
    PoolOptions options;
};

// Splits the pool's parameters off the connection string. Fails on a pool parameter with a
// bad value; everything else is left for libpq to judge.
Result<PoolConfig> parsePoolConfig(std::string_view connString);

// A Go duration ("1h30m", "1.5s", "-2m", "0"); nothing when malformed.
std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view text);

int defaultMaxConns();

}  // namespace twql::db
