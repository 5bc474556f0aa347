/*
 * Maps each Decision to its metric labels and recovers the Decision from a reject text. kNames is
 * indexed by the enum value, so its rows must stay in the same order as Decision, one row for each
 * of the kDecisionCount values.
 */
#include "policy/policy_metrics.h"

#include <utility>

namespace twql::policy {

namespace {

struct DecisionName {
    std::string_view action;
    std::string_view rule;
    std::string_view rejectPrefix;  // how the judges' action for this rule begins
};

constexpr std::array<DecisionName, kDecisionCount> kNames{{
    {"DUNNO", "not_judged", {}},
    {"DUNNO", "deadline", {}},
    {"DUNNO", "passed", {}},
    {"REJECT", "suspended", "REJECT Account suspended"},
    {"REJECT", "smtp_disabled", "REJECT SMTP access disabled"},
    {"REJECT", "tls_required", "REJECT TLS encryption required"},
    {"REJECT", "message_size", "REJECT Message size"},
    {"REJECT", "recipients", "REJECT Too many recipients"},
    {"REJECT", "daily_limit", "REJECT Daily send limit"},
}};

}  // namespace

std::string_view decisionAction(Decision d) { return kNames[static_cast<std::size_t>(d)].action; }
std::string_view decisionRule(Decision d) { return kNames[static_cast<std::size_t>(d)].rule; }

Decision decisionOfAction(std::string_view action) {
    // Anything not starting with "REJECT", DUNNO included, counts as passed.
    if (!action.starts_with("REJECT")) return Decision::Passed;
    // Rows without a prefix (the three DUNNO decisions) are skipped. "REJECT Too many recipients
    // (limit 50 per message)" maps to Recipients.
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (!kNames[i].rejectPrefix.empty() && action.starts_with(kNames[i].rejectPrefix))
            return static_cast<Decision>(i);
    // A reject text matching no known prefix is counted as passed.
    return Decision::Passed;
}

PolicyMetrics& policyMetrics() {
    // A function-local static is built once, on first use, and C++ makes that initialisation
    // thread-safe.
    static PolicyMetrics metrics;
    return metrics;
}

}  // namespace twql::policy
