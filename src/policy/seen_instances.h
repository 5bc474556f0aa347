// The policy server's memory of message instances: whether each was counted against a
// daily limit already, how many recipients it has asked about, and when it was first seen. An instance is remembered by the SHA-256 of its whole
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
#include <unordered_map>

namespace twql::policy {

using SteadyClock = std::chrono::steady_clock;
using ClockFn = std::function<SteadyClock::time_point()>;

// Enough for every message a busy host sees in the ten minutes an instance is remembered.
inline constexpr std::size_t kDefaultSeenCapacity = 100'000;

class SeenInstances {
public:
    explicit SeenInstances(ClockFn clock, std::size_t capacity = kDefaultSeenCapacity);

    // true when the instance had not been counted (and it is now recorded as counted); an
    // empty instance is never recorded and gives false.
    bool markInstance(std::string_view instance);

    // How many recipients of the instance were asked about before this one, which is
    // recorded. Postfix sends recipient_count=0 at every RCPT, so this is the count of a
    // message's recipients there. An empty instance is not recorded and gives 0.
    int64_t countRecipient(std::string_view instance);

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
    struct State {
        bool counted = false;    // against the daily limit
        int64_t recipients = 0;  // recipients asked about so far
    };

    // The instance's state, made (forgetting the oldest when full) if it is new; under mu_.
    State& stateOf(const Key& key);

    ClockFn clock_;
    const std::size_t capacity_;
    mutable std::mutex mu_;           // guards the two below
    std::unordered_map<Key, State, KeyHash> states_;
    std::deque<Entry> byAge_;         // oldest first: times only grow
};

}  // namespace twql::policy
