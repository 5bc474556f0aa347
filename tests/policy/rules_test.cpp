// The decision rules over a real socket on real PostgreSQL: their order, the limits at
// their boundaries, the recipients of one message counted by its instance, the TLS rule
// and the sender lookup, which ignores letter case as the mail services do.
#include <gtest/gtest.h>

#include "policy_fixture.h"

using twql::test::Attrs;
using twql::test::PolicyClient;
using twql::test::rcptRequest;
using twql::test::requestText;

namespace {

// One request of a table-driven test: its trace label, the login sent as sasl_username and sender,
// the attributes added to the default request, and the expected action text.
struct RuleCase {
    const char* name;
    std::string sasl;
    Attrs extra;
    std::string action;
};

class PolicyRules : public twql::test::PolicyServerTest {
protected:
    // All cases share one connection and so run in order. Each expectation is compared with the
    // optional reply, so a connection closed early fails the case too.
    void expectActions(const std::vector<RuleCase>& cases) {
        PolicyClient client(port_);
        int n = 0;
        for (const auto& c : cases) {
            // Names the case in any failure reported during this iteration.
            SCOPED_TRACE(c.name);
            // A fresh instance each time: the daily counter is not what these cases test.
            EXPECT_EQ(client.ask(rcptRequest(c.sasl, "inst-" + std::to_string(n++), c.extra)), c.action);
        }
    }
};

// Only dave exists, and he is suspended. Each earlier case is a request the server does not judge,
// and the last, a well-formed login of that mailbox, shows the mailbox really is found and
// rejected. {"request", ""} relies on the later, empty request line replacing the default.
TEST_F(PolicyRules, RequestsThatAreNotJudgedGetDunno) {
    addMailbox("dave", "example.com", "active = false");
    expectActions({
        {"not a policy request", "dave@example.com", {{"request", "junk"}}, "DUNNO"},
        {"request attribute missing", "dave@example.com", {{"request", ""}}, "DUNNO"},
        {"unauthenticated client", "", {}, "DUNNO"},
        {"login without @", "dave", {}, "DUNNO"},
        {"unknown mailbox", "nobody@example.com", {}, "DUNNO"},
        {"unknown domain", "dave@example.org", {}, "DUNNO"},
        {"judged: suspended", "dave@example.com", {}, "REJECT Account suspended"},
    });
}

// Each sender breaks several rules at once, so the single reason returned shows which rule is
// checked first: suspension of the mailbox or its domain comes before SMTP access, and SMTP access
// comes before TLS.
TEST_F(PolicyRules, SuspendedComesBeforeEveryOtherRule) {
    addMailbox("frank", "closed.example", "enabled_smtp = false, require_tls_client = true, max_send_per_day = 1");
    setDomainActive("closed.example", false);
    addMailbox("dave", "example.com", "active = false, enabled_smtp = false");
    addMailbox("erin", "example.com", "enabled_smtp = false, require_tls_client = true");
    expectActions({
        {"inactive domain, SMTP disabled", "frank@closed.example", {{"encryption_protocol", ""}},
         "REJECT Account suspended"},
        {"inactive mailbox, SMTP disabled", "dave@example.com", {}, "REJECT Account suspended"},
        {"SMTP disabled before TLS", "erin@example.com", {{"encryption_protocol", ""}},
         "REJECT SMTP access disabled for this account"},
    });
}

// Only presence counts: an empty encryption_protocol is rejected, any non-empty text passes, and a
// mailbox without the flag is not checked.
TEST_F(PolicyRules, TlsRequiredNeedsAnyEncryptionProtocol) {
    addMailbox("carol", "example.com", "require_tls_client = true");
    addMailbox("pete", "example.com");
    expectActions({
        {"absent", "carol@example.com", {{"encryption_protocol", ""}}, "REJECT TLS encryption required for submission"},
        {"TLSv1.3", "carol@example.com", {{"encryption_protocol", "TLSv1.3"}}, "DUNNO"},
        {"any non-empty value", "carol@example.com", {{"encryption_protocol", "x"}}, "DUNNO"},
        {"not required", "pete@example.com", {{"encryption_protocol", ""}}, "DUNNO"},
    });
}

// A size equal to the limit passes and one byte more is rejected. Empty, unreadable or negative
// sizes are not judged, a leading plus sign is read as a number, and a limit of 0 turns the check
// off.
TEST_F(PolicyRules, MessageSizeLimitAtItsBoundary) {
    addMailbox("bob", "example.com", "message_size_limit = 1000");
    addMailbox("zero", "example.com", "message_size_limit = 0");
    expectActions({
        {"at the limit", "bob@example.com", {{"size", "1000"}}, "DUNNO"},
        {"one above", "bob@example.com", {{"size", "1001"}}, "REJECT Message size 1001 bytes exceeds 1000 byte limit"},
        {"size 0", "bob@example.com", {{"size", "0"}}, "DUNNO"},
        {"size empty", "bob@example.com", {{"size", ""}}, "DUNNO"},
        {"size unreadable", "bob@example.com", {{"size", "12kB"}}, "DUNNO"},
        {"size negative", "bob@example.com", {{"size", "-5000"}}, "DUNNO"},
        {"explicit plus sign", "bob@example.com", {{"size", "+2000"}}, "REJECT Message size 2000 bytes exceeds 1000 byte limit"},
        {"limit 0 means none", "zero@example.com", {{"size", "999999999"}}, "DUNNO"},
    });
}

// The mailbox sets no limit of its own, so the global_config value of 500 applies and 501 is over
// it.
TEST_F(PolicyRules, SizeLimitInheritedFromTheGlobalSetting) {
    execSql("UPDATE global_config SET message_size_limit = 500");
    addMailbox("gus", "example.com");
    expectActions({
        {"global limit applies", "gus@example.com", {{"size", "501"}}, "REJECT Message size 501 bytes exceeds 500 byte limit"},
    });
}

// recipient_count is the number already accepted, so the one asked about makes count+1. With limit
// 3, count 2 is the third recipient and passes, while count 3 makes a fourth and is rejected. The
// largest 64-bit value is still read as a number and rejected, not treated as unreadable.
TEST_F(PolicyRules, RecipientLimitCountsTheRecipientAskedAbout) {
    addMailbox("one", "example.com", "max_recipients_per_message = 1");
    addMailbox("three", "example.com", "max_recipients_per_message = 3");
    addMailbox("none", "example.com", "max_recipients_per_message = 0");
    expectActions({
        {"limit 1, none accepted yet", "one@example.com", {{"recipient_count", "0"}}, "DUNNO"},
        {"limit 1, one accepted", "one@example.com", {{"recipient_count", "1"}}, "REJECT Too many recipients (limit 1 per message)"},
        {"limit 3, two accepted", "three@example.com", {{"recipient_count", "2"}}, "DUNNO"},
        {"limit 3, three accepted", "three@example.com", {{"recipient_count", "3"}}, "REJECT Too many recipients (limit 3 per message)"},
        {"count unreadable", "three@example.com", {{"recipient_count", "many"}}, "DUNNO"},
        {"count huge", "three@example.com", {{"recipient_count", "9223372036854775807"}}, "REJECT Too many recipients (limit 3 per message)"},
        {"limit 0 means none", "none@example.com", {{"recipient_count", "100000"}}, "DUNNO"},
    });
}

// Both limits are exceeded, but only the size reason comes back.
TEST_F(PolicyRules, SizeIsJudgedBeforeRecipients) {
    addMailbox("both", "example.com", "message_size_limit = 10, max_recipients_per_message = 1");
    expectActions({
        {"both exceeded", "both@example.com", {{"size", "11"}, {"recipient_count", "5"}},
         "REJECT Message size 11 bytes exceeds 10 byte limit"},
    });
}

// Dovecot and Postfix fold the login, and names are stored as typed: a mailbox created as
// "Dave" in "Example.com" is the sender whatever case the login comes in.
TEST_F(PolicyRules, SenderLookupIgnoresLetterCase) {
    // Stored with capitals so that a match cannot depend on the stored case. The last three cases
    // must miss: splitting at the first @ leaves the domain "example.com@x", % matches only
    // itself, and a longer name is not a prefix match.
    addMailbox("Dave", "Example.com", "active = false");
    expectActions({
        {"as stored", "Dave@Example.com", {}, "REJECT Account suspended"},
        {"folded by the mail services", "dave@example.com", {}, "REJECT Account suspended"},
        {"any other case", "dAVE@EXAMPLE.COM", {}, "REJECT Account suspended"},
        {"split at the first @", "dave@example.com@x", {}, "DUNNO"},
        {"LIKE pattern is literal", "d%@example.com", {}, "DUNNO"},
        {"other user", "daves@example.com", {}, "DUNNO"},
    });
}

// At RCPT Postfix sends recipient_count=0 for every recipient: the recipients of one
// message are counted by its instance, and the larger of that and recipient_count counts.
TEST_F(PolicyRules, RecipientLimitCountsTheRecipientsOfOneMessage) {
    addMailbox("two", "example.com", "max_recipients_per_message = 2");
    PolicyClient client(port_);
    const std::string reject = "REJECT Too many recipients (limit 2 per message)";
    // With limit 2 and recipient_count 0, the instance's own tally decides: m1's first two
    // recipients pass, and the third and later ones are rejected. m3 arrives with count 2, so this
    // recipient is the third. Without an instance nothing is tallied, so count 1 plus this one is
    // 2, at the limit, on both requests.
    struct Step {
        const char* name;
        const char* instance;
        const char* recipientCount;
        std::string action;
    } steps[] = {
        {"first recipient", "m1", "0", "DUNNO"},
        {"second recipient", "m1", "0", "DUNNO"},
        {"third recipient, one past the limit", "m1", "0", reject},
        {"fourth recipient", "m1", "0", reject},
        {"the next message starts again", "m2", "0", "DUNNO"},
        {"recipient_count above the count wins", "m3", "2", reject},
        {"no instance: recipient_count alone", "", "1", "DUNNO"},
        {"no instance again", "", "1", "DUNNO"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(client.ask(rcptRequest("two@example.com", step.instance, {{"recipient_count", step.recipientCount}})),
                  step.action);
    }
    // Requests of one message that arrive together are counted in their order.
    client.send(requestText(rcptRequest("two@example.com", "m4")) + requestText(rcptRequest("two@example.com", "m4")) +
                requestText(rcptRequest("two@example.com", "m4")));
    // The three replies come back in request order, and the third is the one past the limit of 2.
    EXPECT_EQ(client.reply(), "DUNNO");
    EXPECT_EQ(client.reply(), "DUNNO");
    EXPECT_EQ(client.reply(), reject);
}

// The rejected request leaves the daily send counter at 0.
TEST_F(PolicyRules, RejectedMessagesAreNotCounted) {
    int64_t id = addMailbox("bob", "example.com", "max_recipients_per_message = 2, max_send_per_day = 5");
    PolicyClient client(port_);
    EXPECT_EQ(client.ask(rcptRequest("bob@example.com", "m1", {{"recipient_count", "2"}})),
              "REJECT Too many recipients (limit 2 per message)");
    EXPECT_EQ(sendCountToday(id), 0);
    // The first accepted request of the message counts it, moving the counter from 0 to 1.
    EXPECT_EQ(client.ask(rcptRequest("bob@example.com", "m1", {{"recipient_count", "0"}})), "DUNNO");
    EXPECT_EQ(sendCountToday(id), 1);
}

}  // namespace
