/*
 * Applies the policy rules in their fixed order. The request-only checks pick the login to look
 * up, the sender checks turn a mailbox's effective settings into the first matching reject, and
 * the daily check compares a count against its limit. Each reject text begins with the prefix that
 * policy_metrics.cpp matches to name the rule, so the two must change together.
 */
#include <algorithm>

#include <fmt/format.h>

#include "policy/rules.h"

namespace twql::policy {

std::optional<Login> loginToJudge(const Request& request) {
    if (request.request != "smtpd_access_policy") return std::nullopt;
    if (request.sasl_username.empty()) return std::nullopt;  // unauthenticated client
    std::string_view login = request.sasl_username;
    auto at = login.find('@');
    if (at == std::string_view::npos) return std::nullopt;  // no mailbox can match
    // Both views point into request.sasl_username, so the Login is valid only while the request is
    // unchanged. "user@" still yields a Login, with an empty domain.
    return Login{login.substr(0, at), login.substr(at + 1)};
}

std::optional<std::string> senderRuleAction(const store::EffectiveMailboxConfig& sender, const Request& request,
                                            int64_t earlierRecipients) {
    // Checked in this order, and the first that applies wins: a suspended account is reported as
    // suspended even when SMTP is also disabled.
    if (!sender.mailbox_active || !sender.domain_active) return "REJECT Account suspended";
    if (!sender.enabled_smtp) return "REJECT SMTP access disabled for this account";
    if (sender.require_tls_client && request.encryption_protocol.empty())
        return "REJECT TLS encryption required for submission";

    // A limit of 0 or below means no limit. An absent or unreadable size reads as 0, so it never
    // triggers the reject.
    if (int64_t limit = sender.message_size_limit; limit > 0) {
        int64_t size = decimalOrZero(request.size);
        if (size > 0 && size > limit) return fmt::format("REJECT Message size {} bytes exceeds {} byte limit", size, limit);
    }
    if (int64_t limit = sender.max_recipients_per_message; limit > 0) {
        // The recipient being asked about is one more than those already accepted;
        // compared without adding so a huge count cannot wrap.
        int64_t accepted = std::max(decimalOrZero(request.recipient_count), earlierRecipients);
        // With a limit of 3 and 3 recipients already accepted, the fourth is rejected.
        if (accepted >= limit) return fmt::format("REJECT Too many recipients (limit {} per message)", limit);
    }
    return std::nullopt;
}

std::string dailyLimitAction(int64_t count, int64_t limit) {
    // A count equal to the limit still passes: with a limit of 100, a count of 100 gives DUNNO and
    // 101 rejects.
    if (count <= limit) return std::string(kDunno);
    return fmt::format("REJECT Daily send limit of {} messages reached", limit);
}

}  // namespace twql::policy
