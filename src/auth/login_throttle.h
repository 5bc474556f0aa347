// Sign-in throttling per client address. After kMaxFailures failed sign-ins from one
// address within kWindow, further attempts are refused without any bcrypt work until the
// oldest of those failures leaves the window; a successful sign-in clears the address.
// IPv6 clients are grouped by their /64 (one host usually owns the whole prefix);
// IPv4-mapped IPv6 addresses count as the IPv4 address.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/metrics.h"

namespace twql::auth {

// Process-wide, over every throttle: failed sign-ins (wrong setup codes too) and the
// failures that locked an address.
struct SignInMetrics {
    metrics::Counter failures;
    metrics::Counter lockouts;
};
SignInMetrics& signInMetrics();

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kMaxFailures = 10;
    static constexpr std::chrono::minutes kWindow{15};
    // Addresses tracked at once; beyond it the stalest entry is forgotten.
    static constexpr std::size_t kMaxTracked = 100000;

    explicit LoginThrottle(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

    // Zero when the address may try; otherwise the whole seconds until it may (at least 1).
    long retryAfterSeconds(std::string_view address);
    // Records a failed attempt. Writes one standard-error line when this failure locks
    // the address.
    void failed(std::string_view address);
    void succeeded(std::string_view address);

    // The key an address is counted under: the IPv4 address, the IPv6 /64 prefix
    // ("2001:db8:1:2::/64"), or the text itself when it is no address.
    static std::string key(std::string_view address);

private:
    void prune(std::deque<Clock::time_point>& failures, Clock::time_point now) const;
    void evictStalest();

    std::function<Clock::time_point()> now_;
    std::mutex mu_;
    std::unordered_map<std::string, std::deque<Clock::time_point>> failures_;
};

}  // namespace twql::auth
