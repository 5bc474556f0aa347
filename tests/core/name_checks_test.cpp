/*
 * Table-driven tests check each name validator against its exact error message. Each Case row
 * passes one string to both Hostname and DKIMSelector, and the message helper turns the result
 * into text so it can be compared with the expected constant. The rows also fix which check wins
 * when several apply: '..' comes before separators, separators before the per-label checks, length
 * before dashes, and dashes before characters. Further tests call dnsLabel on single labels and
 * plainAbsolutePath on accepted and refused paths; every refused path gets the same message.
 */
#include "core/name_checks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace twql::validate {
namespace {

// message returns kOk for a successful result, so a row holding kOk expects that check to pass.
constexpr const char* kOk = "";
constexpr const char* kEmpty = "hostname: empty";
// Applies to the whole string before any label is looked at: nameOfLength(253) passes and
// nameOfLength(254) gets this message.
constexpr const char* kTooLong = "hostname: too long (max 253 chars)";
// Reported before the separator and label checks, so "../x" gets this message and not kSeparator.
constexpr const char* kDotDot = "hostname: contains '..'";
// For Hostname, a space, tab, CR, LF, '/', '\\' and an embedded NUL all give this message. For the
// same strings DKIMSelector gives kInvalidChar, or kSelectorDots when the string also has a dot.
constexpr const char* kSeparator = "hostname: contains separator or control char";
// A leading, trailing or lone dot leaves an empty label. A doubled dot gives kDotDot instead: "."
// gets this message, ".." gets kDotDot.
constexpr const char* kEmptyLabel = "hostname: empty label";
// Checked before the dash rule: a label of 64 dashes fails on length, not on its dashes.
constexpr const char* kLabelTooLong = "hostname: label too long (max 63 chars)";
// Checked before the character rule, so "-a_b" gets this message. Dashes inside a label, as in
// "a--b", pass.
constexpr const char* kDash = "hostname: label may not start or end with '-'";
constexpr const char* kInvalidChar = "hostname: label contains invalid character";
// Only the empty string gets this message; "." already counts as a dotted name.
constexpr const char* kSelectorEmpty = "selector: empty";
// Any dot fails the selector before its label checks run, so both "a_b.-c" and 300 dots give this
// message. With no dot, the selector has no whole-name length message: 300 'a's give
// kLabelTooLong.
constexpr const char* kSelectorDots = "selector: must be a single DNS label (no dots)";

// One row: the input and the message each validator is expected to return for it.
struct Case {
    std::string name;
    const char* hostname;  // expected message of Hostname, kOk for success
    const char* selector;  // expected message of DKIMSelector
};

// Maps success to kOk and failure to its error message, so EXPECT_EQ compares and prints plain
// text.
std::string message(const Result<void>& r) { return r ? kOk : r.error().message; }

// Names of exactly `total` bytes made of 50-byte labels.
std::string nameOfLength(std::size_t total) {
    // The label length is capped at what is left after the dot. For 253 the labels are 50, 50, 50,
    // 50 and 49. If only the dot fits, an empty label is added, so a total of 51 ends in a dot.
    std::string name;
    while (name.size() < total) {
        if (!name.empty()) name += '.';
        name += std::string(std::min<std::size_t>(50, total - name.size()), 'a');
    }
    return name;
}

const std::vector<Case>& cases() {
    // A function-local static built on first call. Several rows are std::strings made at run time,
    // and the ones with an embedded NUL pass an explicit length so the bytes after it are kept.
    static const std::vector<Case> table = {
        // ordinary names
        {"mail.example.com", kOk, kSelectorDots},
        {"MAIL.Example.COM", kOk, kSelectorDots},
        {"localhost", kOk, kOk},
        {"default", kOk, kOk},
        {"s1", kOk, kOk},
        {"x-1.example-2.com", kOk, kSelectorDots},
        {"123.45", kOk, kSelectorDots},
        {"a", kOk, kOk},
        // empty names and labels
        {"", kEmpty, kSelectorEmpty},
        {".", kEmptyLabel, kSelectorDots},
        {"mail.example.com.", kEmptyLabel, kSelectorDots},
        {".example.com", kEmptyLabel, kSelectorDots},
        {"mail..example.com", kDotDot, kSelectorDots},
        {"..", kDotDot, kSelectorDots},
        // lengths
        {nameOfLength(253), kOk, kSelectorDots},
        {nameOfLength(254), kTooLong, kSelectorDots},
        {std::string(300, 'a'), kTooLong, kLabelTooLong},
        {std::string(300, '.'), kTooLong, kSelectorDots},
        {std::string(63, 'a') + ".com", kOk, kSelectorDots},
        {std::string(64, 'a') + ".com", kLabelTooLong, kSelectorDots},
        {std::string(63, 'a'), kOk, kOk},
        {std::string(64, 'a'), kLabelTooLong, kLabelTooLong},
        {"mail." + std::string(64, '-'), kLabelTooLong, kSelectorDots},  // length before dashes
        // dashes
        {"-mail.example.com", kDash, kSelectorDots},
        {"mail-.example.com", kDash, kSelectorDots},
        {"mail.example.com-", kDash, kSelectorDots},
        {"-", kDash, kDash},
        {"-a_b", kDash, kDash},  // dash before character check
        {"a--b", kOk, kOk},
        // characters outside a label
        {"mail_1.example.com", kInvalidChar, kSelectorDots},
        {"a_b", kInvalidChar, kInvalidChar},
        {"x;rm", kInvalidChar, kInvalidChar},
        {"$(id)", kInvalidChar, kInvalidChar},
        {"`id`", kInvalidChar, kInvalidChar},
        {"a*b", kInvalidChar, kInvalidChar},
        {"user@example.com", kInvalidChar, kSelectorDots},
        {"mäil.example.com", kInvalidChar, kSelectorDots},
        {"a\x7f", kInvalidChar, kInvalidChar},
        {"a\x01", kInvalidChar, kInvalidChar},
        {"a:b", kInvalidChar, kInvalidChar},
        // separators and line breaks
        {"mail example.com", kSeparator, kSelectorDots},
        {"mail\texample", kSeparator, kInvalidChar},
        {"x\ny", kSeparator, kInvalidChar},
        {"x\r", kSeparator, kInvalidChar},
        {"a/b", kSeparator, kInvalidChar},
        {"a\\b", kSeparator, kInvalidChar},
        {std::string("a\0b", 3), kSeparator, kInvalidChar},
        {std::string("example.com\0.evil", 17), kSeparator, kSelectorDots},
        {"/etc/passwd", kSeparator, kInvalidChar},
        // ".." wins over the separator test, the separator test over the labels
        {"../x", kDotDot, kSelectorDots},
        {"../../etc/opendkim", kDotDot, kSelectorDots},
        {"-a/b", kSeparator, kDash},
        {"a_b c", kSeparator, kInvalidChar},
        {"a_b.-c", kInvalidChar, kSelectorDots},  // labels in order: the first failure wins
        {"-c.a_b", kDash, kSelectorDots},
        {"s1.x", kOk, kSelectorDots},
    };
    return table;
}

// SCOPED_TRACE prints the input through PrintToString, which escapes NULs and control bytes, so
// the failing row can be read in the log.
TEST(NameChecksTest, HostnameAndSelectorTable) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        EXPECT_EQ(message(Hostname(c.name)), c.hostname);
        EXPECT_EQ(message(DKIMSelector(c.name)), c.selector);
    }
}

// Called on its own, dnsLabel does not split on dots: "a.b" is an invalid character, and "" gets
// the hostname empty-label message.
TEST(NameChecksTest, DnsLabelOnItsOwn) {
    struct LabelCase {
        std::string label;
        const char* expected;
    };
    const LabelCase labels[] = {
        {"mail", kOk},        {"", kEmptyLabel},          {std::string(64, 'x'), kLabelTooLong},
        {"-x", kDash},        {"x-", kDash},              {"a.b", kInvalidChar},
        {"A9-z", kOk},        {std::string(63, 'x'), kOk},
    };
    for (const auto& c : labels) {
        SCOPED_TRACE(testing::PrintToString(c.label));
        EXPECT_EQ(message(dnsLabel(c.label)), c.expected);
    }
}

TEST(NameChecksTest, PlainAbsolutePathTable) {
    // "/" and "/a//b/../c" are accepted, so doubled slashes and ".." parts are not refused, only
    // characters outside the allowed set.
    const std::string_view ok[] = {"/var/mail/vhosts", "/srv/mail-1/v_2.x", "/", "/a//b/../c"};
    // What Dovecot's SQL string literal, its % variables and Postfix's $ expansion would take
    // as syntax, and anything that is not a path from the root.
    const std::string_view refused[] = {"",           "var/mail",    "/var/mail/o'brien", "/var/mail/%d",
                                        "/var/$HOME", "/var/mail x", "/var/mail\r",     "/var/mail\n",
                                        "/var/m\"x",  "/var/mäil",   "~/mail",            "/var/mail;"};
    for (auto path : ok) EXPECT_TRUE(plainAbsolutePath(path)) << path;
    for (auto path : refused) {
        auto checked = plainAbsolutePath(path);
        ASSERT_FALSE(checked) << path;
        EXPECT_EQ(checked.error().message, "must be an absolute path of letters, digits, '.', '_', '-' and '/'");
    }
    // The explicit length of 10 keeps the embedded NUL and the bytes after it, so the NUL reaches
    // the check.
    EXPECT_FALSE(plainAbsolutePath(std::string_view("/var/ma\0il", 10)));
}

}  // namespace
}  // namespace twql::validate
