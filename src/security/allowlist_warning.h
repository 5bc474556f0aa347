// The warning that the administrator allowlist is inactive (no file, no entries, or
// unreadable): one dated line on standard error at most once per five minutes. One timer
// serves every reason, and the time test and update happen under one lock, so requests
// arriving together write at most one line.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace twql::security {

inline constexpr std::chrono::seconds kAllowlistWarningInterval{300};

// "SECURITY: admin IP allowlist is inactive (<reason>) — ..."
std::string inactiveAllowlistText(std::string_view reason);

class InactiveAllowlistWarning {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sink = std::function<void(std::string_view message)>;

    // The sink is called under the lock with the message (without date or line break).
    InactiveAllowlistWarning(Clock clock, Sink sink) : clock_(std::move(clock)), sink_(std::move(sink)) {}

    // Writes the warning unless one was written less than the interval ago; true when written.
    bool warn(std::string_view reason);

private:
    std::mutex mu_;
    std::optional<std::chrono::steady_clock::time_point> last_;
    Clock clock_;
    Sink sink_;
};

// The process-wide warning: the steady clock, dated lines on standard error.
void warnAllowlistInactive(std::string_view reason);

}  // namespace twql::security
