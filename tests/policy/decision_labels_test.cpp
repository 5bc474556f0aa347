// The metrics label of every answer the rules give: each reject is counted under its own
// rule, so a reworded reject text shows up here rather than as a silent "passed".
#include <gtest/gtest.h>

#include "policy/policy_metrics.h"
#include "policy/rules.h"

using twql::policy::Decision;

namespace {

// Starts from a sender that every rule passes, then changes one field per case so that exactly one
// rule fires.
TEST(DecisionLabels, EveryRuleActionIsCountedUnderItsRule) {
    twql::store::EffectiveMailboxConfig open;
    open.mailbox_active = open.domain_active = open.enabled_smtp = true;
    twql::policy::Request request;

    struct Case {
        const char* name;
        void (*change)(twql::store::EffectiveMailboxConfig&);
        Decision decision;
        const char* rule;
    };
    const Case cases[] = {
        {"suspended", [](auto& s) { s.mailbox_active = false; }, Decision::Suspended, "suspended"},
        {"smtp disabled", [](auto& s) { s.enabled_smtp = false; }, Decision::SmtpDisabled, "smtp_disabled"},
        {"tls required", [](auto& s) { s.require_tls_client = true; }, Decision::TlsRequired, "tls_required"},
        {"message size", [](auto& s) { s.message_size_limit = 10; }, Decision::MessageSize, "message_size"},
        {"recipients", [](auto& s) { s.max_recipients_per_message = 1; }, Decision::Recipients, "recipients"},
    };
    // Set once for all cases: size 11 is one byte over the 10-byte limit in the message size case.
    request.size = "11";
    request.recipient_count = "1";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sender = open;
        c.change(sender);
        auto action = twql::policy::senderRuleAction(sender, request, 0);
        ASSERT_TRUE(action);
        // Maps the action text back to its Decision. A reject text that does not match would come
        // back as a different Decision, and the check would fail.
        EXPECT_EQ(twql::policy::decisionOfAction(*action), c.decision);
        EXPECT_EQ(twql::policy::decisionAction(c.decision), "REJECT");
        EXPECT_EQ(twql::policy::decisionRule(c.decision), c.rule);
    }

    // Count 3 over limit 2 is rejected, while a count equal to the limit passes, just as the
    // second message passes in the daily limit test.
    EXPECT_EQ(twql::policy::decisionOfAction(twql::policy::dailyLimitAction(3, 2)), Decision::DailyLimit);
    EXPECT_EQ(twql::policy::decisionOfAction(twql::policy::dailyLimitAction(2, 2)), Decision::Passed);
    EXPECT_EQ(twql::policy::decisionAction(Decision::Passed), "DUNNO");
    EXPECT_EQ(twql::policy::decisionRule(Decision::Deadline), "deadline");
}

}  // namespace
