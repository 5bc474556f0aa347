// Daemon::evaluate: the ten rules of a policy decision, in order; the first that applies
// gives the action. Everything undecidable (no database, an error, a deadline) is "DUNNO".
#include <fmt/format.h>

#include "policy/daemon.h"

namespace twql::policy {

namespace {

constexpr std::string_view kDunno = "DUNNO";

}  // namespace

std::string Daemon::evaluate(const Request& request) {
    if (request.request != "smtpd_access_policy") return std::string(kDunno);
    if (request.sasl_username.empty()) return std::string(kDunno);  // unauthenticated client
    // One limit for every database step of this request, waiting for a slot included:
    // Postfix would otherwise hold the SMTP session for its own 100 s policy timeout.
    return judgeSender(request, Deadline::after(options_.requestDeadline));
}

std::string Daemon::judgeSender(const Request& request, const Deadline& deadline) {
    DbSlot slot(slots_, deadline);
    if (!slot) return std::string(kDunno);

    // One record per connection thread, refilled in place for each request.
    thread_local store::EffectiveMailboxConfig sender;
    auto found = store_.LookupSender(deadline, request.sasl_username, sender);
    if (!found || !*found) return std::string(kDunno);  // fail open; unknown senders are not ours

    if (!sender.mailbox_active || !sender.domain_active) return "REJECT Account suspended";
    if (!sender.enabled_smtp) return "REJECT SMTP access disabled for this account";
    if (sender.require_tls_client && request.encryption_protocol.empty())
        return "REJECT TLS encryption required for submission";

    if (int64_t limit = sender.message_size_limit; limit > 0) {
        int64_t size = decimalOrZero(request.size);
        if (size > 0 && size > limit) return fmt::format("REJECT Message size {} bytes exceeds {} byte limit", size, limit);
    }
    if (int64_t limit = sender.max_recipients_per_message; limit > 0) {
        // The recipient being asked about is one more than those already accepted;
        // compared without adding so a huge count cannot wrap.
        int64_t accepted = decimalOrZero(request.recipient_count);
        if (accepted >= limit) return fmt::format("REJECT Too many recipients (limit {} per message)", limit);
    }
    if (int64_t limit = sender.max_send_per_day; limit > 0) {
        // A message is counted once, at its first request that gets this far; its further
        // recipients only read the counter.
        auto count = markInstance(request.instance) ? store_.IncrSendCount(deadline, sender.mailbox_id)
                                                    : store_.GetSendCount(deadline, sender.mailbox_id);
        if (!count) return std::string(kDunno);
        if (*count <= limit) return std::string(kDunno);
        return fmt::format("REJECT Daily send limit of {} messages reached", limit);
    }
    return std::string(kDunno);
}

}  // namespace twql::policy
