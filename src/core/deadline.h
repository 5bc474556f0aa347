// A point in time after which an operation gives up; Deadline::none() never expires.
// Passed down to the process runner and the database layer so one limit can bound a
// whole request (health probe, policy lookup).
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace twql {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    static Deadline none() { return Deadline{}; }
    static Deadline after(Clock::duration d) { return Deadline{Clock::now() + d}; }
    static Deadline at(Clock::time_point t) { return Deadline{t}; }

    bool isSet() const { return at_.has_value(); }
    bool expired() const { return at_ && Clock::now() >= *at_; }
    std::optional<Clock::time_point> when() const { return at_; }

    // Milliseconds for poll(2): -1 when unbounded, 0 when already expired.
    int pollTimeoutMs() const {
        if (!at_) return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at_ - Clock::now()).count();
        if (left <= 0) return 0;
        return static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }

    // The earlier of two deadlines.
    Deadline min(const Deadline& other) const {
        if (!at_) return other;
        if (!other.at_) return *this;
        return Deadline{std::min(*at_, *other.at_)};
    }

private:
    Deadline() = default;
    explicit Deadline(Clock::time_point t) : at_(t) {}
    std::optional<Clock::time_point> at_;
};

}  // namespace twql
