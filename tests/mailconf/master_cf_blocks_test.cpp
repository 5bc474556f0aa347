// The master.cf steps as text: before/after tables for each transform, and the layout
// after repeated reconciles for every filter combination, which must settle after the
// second run with each managed block once and the distribution's lines untouched.
#include "mailconf/master_cf_blocks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace twql::mailconf {
namespace {

// The shape of the distribution's file: services, a commented-out submission service.
const std::string kBase =
    "smtp      inet  n       -       y       -       -       smtpd\n"
    "#submission inet n       -       y       -       -       smtpd\n"
    "#  -o syslog_name=postfix/submission\n"
    "pickup    unix  n       -       y       60      1       pickup\n"
    "cleanup   unix  n       -       y       -       0       cleanup\n";

std::string submission(bool cert) {
    return std::string("\nsubmission inet n       -       y       -       -       smtpd\n"
                       "  -o syslog_name=postfix/submission\n"
                       "  -o smtpd_tls_security_level=") +
           (cert ? "encrypt" : "may") +
           "\n"
           "  -o smtpd_sasl_auth_enable=yes\n"
           "  -o smtpd_sasl_security_options=noanonymous\n"
           "  -o smtpd_client_restrictions=permit_sasl_authenticated,reject\n"
           "  -o milter_macro_daemon_name=ORIGINATING\n";
}

const std::string kSmtps =
    "\nsmtps inet n       -       y       -       -       smtpd\n"
    "  -o syslog_name=postfix/smtps\n"
    "  -o smtpd_tls_wrappermode=yes\n"
    "  -o smtpd_sasl_auth_enable=yes\n"
    "  -o smtpd_client_restrictions=permit_sasl_authenticated,reject\n"
    "  -o milter_macro_daemon_name=ORIGINATING\n";

const std::string kSpf =
    "\npolicyd-spf  unix  -       n       n       -       0       spawn\n"
    "  user=policyd-spf argv=/usr/bin/policyd-spf\n";

std::string reinject(int port) {
    return "\n# twql-content-filter-reinject — reinjection from content filter; do not edit manually.\n"
           "127.0.0.1:" +
           std::to_string(port) +
           " inet n  -       -       -       -       smtpd\n"
           "  -o content_filter=\n"
           "  -o smtpd_authorized_xforward_hosts=127.0.0.0/8\n"
           "  -o smtpd_recipient_restrictions=permit_mynetworks,reject\n"
           "  -o smtpd_helo_restrictions=\n"
           "  -o smtpd_client_restrictions=\n"
           "  -o smtpd_sender_restrictions=\n"
           "  -o smtpd_data_restrictions=reject_unauth_pipelining\n"
           "  -o mynetworks=127.0.0.0/8\n"
           "  -o local_recipient_maps=\n"
           "  -o relay_recipient_maps=\n"
           "  -o myhostname=localhost.localdomain\n"
           "  -o receive_override_options=no_unknown_recipient_checks,no_header_body_checks,no_milters\n"
           "\n";
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(RewriteSubmission, Table) {
    struct Case {
        const char* name;
        std::string before;
        bool cert;
        std::string after;
    } cases[] = {
        {"first run without certificate", kBase, false, kBase + submission(false)},
        {"first run with certificate", kBase, true, kBase + submission(true) + kSmtps},
        {"missing final newline", "smtp inet n - y - - smtpd", false, "smtp inet n - y - - smtpd\n" + submission(false)},
        {"empty file", "", false, "\n" + submission(false)},
        {"earlier blocks move to the end, blank lines after them go",
         kBase + submission(true) + kSmtps + "\n\n" + "relay     unix  -       -       y       -       -       smtp\n",
         true, kBase + "\nrelay     unix  -       -       y       -       -       smtp\n" + submission(true) + kSmtps},
        {"smtps of a run with certificate is removed without one", kBase + submission(true) + kSmtps, false,
         kBase + submission(false)},
        {"comment and TAB lines directly after a block go with it",
         kBase + "submission inet n - y - - smtpd\n\t-o a=b\n# note\n  # indented\nflush unix n - y 1000? 0 flush\n",
         false, kBase + "flush unix n - y 1000? 0 flush\n" + submission(false)},
        {"the reinjection marker ends a block and stays", kBase + submission(true) + kSmtps + reinject(10026), true,
         kBase + "\n" + reinject(10026).substr(1, reinject(10026).size() - 2) + submission(true) + kSmtps},
    };
    for (const Case& c : cases) EXPECT_EQ(rewriteSubmissionText(c.before, c.cert), c.after) << c.name;
}

TEST(PolicydSPF, AddedOnceAndNeverBesideAnExistingMention) {
    EXPECT_EQ(addPolicydSPFText(kBase), kBase + kSpf);
    EXPECT_EQ(addPolicydSPFText(kBase + kSpf), kBase + kSpf);
    const std::string commented = kBase + "#policyd-spf unix - n n - 0 spawn\n";
    EXPECT_EQ(addPolicydSPFText(commented), commented);
    EXPECT_EQ(addPolicydSPFText(kBase + "\n\n"), kBase + kSpf);
}

TEST(ContentFilter, Table) {
    struct Case {
        const char* name;
        std::string before;
        bool spampd, clamsmtpd;
        std::string after;
    } cases[] = {
        {"no filter, no block: unchanged", kBase, false, false, kBase},
        {"spampd", kBase, true, false, kBase + reinject(10026)},
        {"clamsmtpd only", kBase, false, true, kBase + reinject(10027)},
        {"both: spampd wins", kBase, true, true, kBase + reinject(10026)},
        {"block of an earlier run replaced", kBase + reinject(10027), true, false, kBase + reinject(10026)},
        {"filter gone: block removed, the blank line ending it stays", kBase + reinject(10026), false, false,
         kBase + "\n"},
        {"block in the middle: its leading blank goes with it",
         kBase + reinject(10026).substr(0, reinject(10026).size() - 1) + submission(false), true, false,
         kBase + submission(false) + reinject(10026)},
        {"two earlier blocks both go", kBase + reinject(10026) + reinject(10027), false, true, kBase + reinject(10027)},
    };
    for (const Case& c : cases) EXPECT_EQ(contentFilterText(c.before, c.spampd, c.clamsmtpd), c.after) << c.name;
}

// The three master.cf steps of one reconcile, in their order.
std::string reconcileOnce(const std::string& master, bool cert, bool spampd, bool clamsmtpd) {
    return contentFilterText(addPolicydSPFText(rewriteSubmissionText(master, cert)), spampd, clamsmtpd);
}

TEST(MasterCfRuns, SettleAfterTheSecondRunForEveryCombination) {
    const std::string bases[] = {kBase, kBase + "#policyd-spf is configured elsewhere\n"};
    for (const std::string& base : bases)
        for (bool cert : {false, true})
            for (bool spampd : {false, true})
                for (bool clamsmtpd : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << "cert=" << cert << " spampd=" << spampd
                                                      << " clamsmtpd=" << clamsmtpd << " base=" << base.size());
                    std::string runs[3];
                    std::string text = base;
                    for (std::string& r : runs) r = text = reconcileOnce(text, cert, spampd, clamsmtpd);
                    EXPECT_EQ(runs[1], runs[2]);

                    const std::string& last = runs[2];
                    EXPECT_EQ(last.substr(0, base.size()), base) << "lines outside the blocks changed";
                    EXPECT_EQ(count(last, submission(cert)), 1u);
                    EXPECT_EQ(count(last, "\nsubmission "), 1u);
                    EXPECT_EQ(count(last, "\nsmtps "), cert ? 1u : 0u);
                    EXPECT_EQ(count(last, "policyd-spf  unix"), base == kBase ? 1u : 0u);
                    bool filter = spampd || clamsmtpd;
                    EXPECT_EQ(count(last, reinject(spampd ? 10026 : 10027)), filter ? 1u : 0u);
                    EXPECT_EQ(count(last, "# twql-content-filter-reinject"), filter ? 1u : 0u);
                    EXPECT_EQ(count(last, "127.0.0.1:1002"), filter ? 1u : 0u);
                    EXPECT_EQ(count(last, "\n\n\n"), 0u) << "blank lines pile up";
                }
}

TEST(MasterCfRuns, ChangingTheFilterOrCertificateLeavesOneOfEachBlock) {
    struct Run {
        bool cert, spampd, clamsmtpd;
    } runs[] = {{true, true, false}, {true, false, true}, {false, false, false}, {false, true, true}, {true, true, false}};
    std::string text = kBase;
    for (const Run& r : runs) {
        text = reconcileOnce(text, r.cert, r.spampd, r.clamsmtpd);
        EXPECT_EQ(text.substr(0, kBase.size()), kBase);
        EXPECT_EQ(count(text, "\nsubmission "), 1u);
        EXPECT_EQ(count(text, "\nsmtps "), r.cert ? 1u : 0u);
        EXPECT_EQ(count(text, "# twql-content-filter-reinject"), (r.spampd || r.clamsmtpd) ? 1u : 0u);
        EXPECT_EQ(count(text, "127.0.0.1:1002"), (r.spampd || r.clamsmtpd) ? 1u : 0u);
    }
}

TEST(MasterCfRuns, TransportEntriesAppendedBetweenRunsStay) {
    const std::string transport = "\nsmtp_192_0_2_7 unix - - n - - smtp\n    -o smtp_bind_address=192.0.2.7\n";
    std::string text = reconcileOnce(kBase, true, true, false) + transport;
    for (int i = 0; i < 3; ++i) text = reconcileOnce(text, true, true, false);
    EXPECT_EQ(count(text, "smtp_192_0_2_7 unix - - n - - smtp\n    -o smtp_bind_address=192.0.2.7\n"), 1u);
    EXPECT_EQ(count(text, "\nsubmission "), 1u);
    EXPECT_EQ(count(text, "# twql-content-filter-reinject"), 1u);
}

}  // namespace
}  // namespace twql::mailconf
