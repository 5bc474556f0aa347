/*
 * Counts failed sign-ins per address key in a map of timestamp queues guarded by one mutex.
 * retryAfterSeconds and failed both drop timestamps older than kWindow before judging. failed caps
 * each queue at kMaxFailures and records the metrics, and succeeded erases the key. When the map
 * is full, a new key first evicts the entry whose latest failure is oldest. Time comes only from
 * the injected now_ function, so tests can move it.
 */
#include "auth/login_throttle.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

#include "core/config.h"

namespace twql::auth {

std::string LoginThrottle::key(std::string_view address) {
    std::string text(address);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        char buf[INET_ADDRSTRLEN];
        std::memcpy(&v4, &v6.s6_addr[12], 4);
        return ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    }
    // Zeroing the last 8 bytes keeps the /64 prefix, so every host in one /64 shares a key:
    // 2001:db8:1:2::5 becomes "2001:db8:1:2::/64".
    std::memset(&v6.s6_addr[8], 0, 8);
    char buf[INET6_ADDRSTRLEN];
    return std::string(::inet_ntop(AF_INET6, &v6, buf, sizeof buf)) + "/64";
}

void LoginThrottle::prune(std::deque<Clock::time_point>& failures, Clock::time_point now) const {
    while (!failures.empty() && now - failures.front() >= kWindow) failures.pop_front();
}

long LoginThrottle::retryAfterSeconds(std::string_view address) {
    std::string k = key(address);
    auto now = now_();
    std::lock_guard lock(mu_);
    auto it = failures_.find(k);
    if (it == failures_.end()) return 0;
    prune(it->second, now);
    if (it->second.empty()) {
        failures_.erase(it);
        return 0;
    }
    if (static_cast<int>(it->second.size()) < kMaxFailures) return 0;
    // The address is free again once the oldest counted failure leaves the window. The remainder
    // is rounded up, so 0.2 s left reports 1.
    auto left = it->second.front() + kWindow - now;
    long seconds = static_cast<long>(std::chrono::ceil<std::chrono::seconds>(left).count());
    return seconds < 1 ? 1 : seconds;
}

SignInMetrics& signInMetrics() {
    static SignInMetrics metrics;
    return metrics;
}

void LoginThrottle::failed(std::string_view address) {
    std::string k = key(address);
    auto now = now_();
    bool locked = false;
    {
        std::lock_guard lock(mu_);
        if (failures_.size() >= kMaxTracked && !failures_.contains(k)) evictStalest();
        auto& failures = failures_[k];
        prune(failures, now);
        failures.push_back(now);
        while (static_cast<int>(failures.size()) > kMaxFailures) failures.pop_front();
        // True whenever the capped queue is full, so a failure recorded while the address is
        // already full counts as a lockout again.
        locked = static_cast<int>(failures.size()) == kMaxFailures;
    }
    signInMetrics().failures.add();
    if (locked) signInMetrics().lockouts.add();
    if (locked)
        stderrLine(fmt::format("SECURITY: sign-in locked for {} after {} failed attempts within {} minutes", k,
                               kMaxFailures, kWindow.count()));
}

void LoginThrottle::succeeded(std::string_view address) {
    std::string k = key(address);
    std::lock_guard lock(mu_);
    failures_.erase(k);
}

void LoginThrottle::evictStalest() {
    auto now = now_();
    auto stalest = failures_.end();
    for (auto it = failures_.begin(); it != failures_.end();) {
        prune(it->second, now);
        if (it->second.empty()) {
            it = failures_.erase(it);
            continue;
        }
        if (stalest == failures_.end() || it->second.back() < stalest->second.back()) stalest = it;
        ++it;
    }
    if (failures_.size() >= kMaxTracked && stalest != failures_.end()) failures_.erase(stalest);
}

}  // namespace twql::auth
