// The policy server's memory of message instances already counted against a daily limit,
// with the time each was first seen. An instance is remembered by the SHA-256 of its whole
// value, so a 64 KiB instance costs what a short one does, and the table holds at most
// `capacity` entries: when full, the oldest is forgotten first. Entries older than the
// retention are dropped by a sweep that the daemon runs periodically. The clock is
// injectable so tests can age entries.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_set>

namespace twql::policy {

using SteadyClock = std::chrono::steady_clock;
using ClockFn = std::function<SteadyClock::time_point()>;

// Enough for every message a busy host sees in the ten minutes an instance is remembered.
inline constexpr std::size_t kDefaultSeenCapacity = 100'000;

class SeenInstances {
public:
    explicit SeenInstances(ClockFn clock, std::size_t capacity = kDefaultSeenCapacity);

    // true when the instance had not been seen (and it is now recorded); an empty instance
    // is never recorded and gives false.
    bool markInstance(std::string_view instance);

    // Drops every entry first seen more than `maxAge` before now.
    void sweep(std::chrono::seconds maxAge);

    std::size_t size() const;

private:
    using Key = std::array<unsigned char, 32>;
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            std::size_t h;  // the digest is already uniformly spread
            std::memcpy(&h, k.data(), sizeof h);
            return h;
        }
    };
    struct Entry {
        Key key;
        SteadyClock::time_point firstSeen;
    };

    ClockFn clock_;
    const std::size_t capacity_;
    mutable std::mutex mu_;           // guards the two below
    std::unordered_set<Key, KeyHash> keys_;
    std::deque<Entry> byAge_;         // oldest first: times only grow
};

}  // namespace twql::policy
