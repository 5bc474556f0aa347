// The ten rules of a policy decision, in order, split where the database comes in: the
// first rules need only the request, the next ones the sender's effective settings, the
// daily rule a counter. The first rule that applies gives the action; everything
// undecidable (no database, an error, a deadline) is "DUNNO".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/config_records.h"
#include "policy/policy_request.h"

namespace twql::policy {

inline constexpr std::string_view kDunno = "DUNNO";

// The login split at its first "@".
struct Login {
    std::string_view user;
    std::string_view domain;
};

// Rules 1 to 3 before the lookup: the sender's login when the request must be judged
// against the database, nothing when the answer is "DUNNO" whatever the database holds
// (not a policy request, an unauthenticated client, a login without "@").
std::optional<Login> loginToJudge(const Request& request);

// Rules 4 to 8 for a known sender: the reject, or nothing when the request passes them.
// `earlierRecipients` is how many recipients of the same message were asked about before
// (Postfix's own recipient_count is 0 at every RCPT); the recipient rule takes the larger
// of it and recipient_count.
std::optional<std::string> senderRuleAction(const store::EffectiveMailboxConfig& sender, const Request& request,
                                            int64_t earlierRecipients);

// Rule 9 once the sender's count for today is known (the limit is above 0).
std::string dailyLimitAction(int64_t count, int64_t limit);

}  // namespace twql::policy
