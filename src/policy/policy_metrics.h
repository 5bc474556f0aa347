// The policy server's figures for the metrics scrape: answers by action and by the rule
// that gave them, how long each answer took from the request's last line, the database
// statements that failed or ran out of time, and the open Postfix connections. Updated by
// the event loop and the database threads without locks; read by the /metrics handler.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "core/metrics.h"

namespace twql::policy {

// Why an answer was given. The first three are "DUNNO"; the rest name the reject rule.
enum class Decision : std::size_t {
    NotJudged,     // not a policy request, no login, or a login without "@": never looked up
    Deadline,      // the database had not answered by the request's deadline
    Passed,        // looked up: no rule applied (unknown senders and database errors too)
    Suspended,
    SmtpDisabled,
    TlsRequired,
    MessageSize,
    Recipients,
    DailyLimit,
};
inline constexpr std::size_t kDecisionCount = 9;

// The label values of a decision: {action, rule}.
std::string_view decisionAction(Decision d);
std::string_view decisionRule(Decision d);

// The decision behind an action the judges gave (a reject names its rule; anything else
// passed every rule).
Decision decisionOfAction(std::string_view action);

struct PolicyMetrics {
    std::array<metrics::Counter, kDecisionCount> decisions;
    metrics::Histogram answerSeconds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 0.95, 2};
    metrics::Counter databaseErrors;     // statements that failed (deadline excluded)
    metrics::Counter databaseDeadlines;  // statements cut off by their deadline
    metrics::Gauge openConnections;      // over every policy listener of the process

    void decided(Decision d) { decisions[static_cast<std::size_t>(d)].add(); }
};

PolicyMetrics& policyMetrics();

}  // namespace twql::policy
