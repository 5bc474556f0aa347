/*
 * Builds the inactive-allowlist text and limits how often it is written. warn compares and stamps
 * the injected clock under its mutex, and warnAllowlistInactive wires one function-local instance
 * to the steady clock and stderrLine.
 */
#include "security/allowlist_warning.h"

#include <fmt/format.h>

#include "core/config.h"

namespace twql::security {

std::string inactiveAllowlistText(std::string_view reason) {
    return fmt::format(
        "SECURITY: admin IP allowlist is inactive ({}) — admin panel is reachable from any IP. Configure under "
        "Security → IP restrictions.",
        reason);
}

bool InactiveAllowlistWarning::warn(std::string_view reason) {
    std::lock_guard lock(mu_);
    auto now = clock_();
    // The first call always writes, because last_ starts empty. A call exactly 300 s after the
    // last write is not less than the interval, so it writes again.
    if (last_ && now - *last_ < kAllowlistWarningInterval) return false;
    last_ = now;
    sink_(inactiveAllowlistText(reason));
    return true;
}

void warnAllowlistInactive(std::string_view reason) {
    static InactiveAllowlistWarning warning([] { return std::chrono::steady_clock::now(); },
                                            [](std::string_view message) { stderrLine(message); });
    warning.warn(reason);
}

}  // namespace twql::security
