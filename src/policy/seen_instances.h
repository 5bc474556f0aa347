// The policy server's memory of message instances already counted against a daily limit,
// with the time each was first seen. Entries older than the retention are dropped by a
// sweep that the daemon runs periodically. The clock is injectable so tests can age entries.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace twql::policy {

using SteadyClock = std::chrono::steady_clock;
using ClockFn = std::function<SteadyClock::time_point()>;

class SeenInstances {
public:
    explicit SeenInstances(ClockFn clock);

    // true when the instance had not been seen (and it is now recorded); an empty instance
    // is never recorded and gives false.
    bool markInstance(std::string_view instance);

    // Drops every entry first seen more than `maxAge` before now.
    void sweep(std::chrono::seconds maxAge);

    std::size_t size() const;

private:
    ClockFn clock_;
    mutable std::mutex mu_;  // guards seen_
    std::unordered_map<std::string, SteadyClock::time_point> seen_;
};

}  // namespace twql::policy
