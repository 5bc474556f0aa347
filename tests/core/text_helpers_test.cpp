// The small text helpers every layer shares: the quoting of values shown in messages, the
// %XX form of URLs, the lexical clean of paths and the IP address check.
#include <string>

#include <gtest/gtest.h>

#include "core/clean_path.h"
#include "core/ip_address.h"
#include "core/log_text.h"
#include "core/percent_encoding.h"

namespace twql {
namespace {

TEST(QuotedForLog, EscapesWhatCouldForgeALine) {
    struct Case {
        std::string value;
        const char* want;
    } cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {"\a\b\f\v", R"("\a\b\f\v")"},
        {std::string("nul\0x", 5), R"("nul\x00x")"},
        {"\x1b[31m\x7f", R"("\x1b[31m\x7f")"},
        {"été", "\"été\""},  // UTF-8 stays as it is
    };
    for (const auto& c : cases) EXPECT_EQ(quotedForLog(c.value), c.want) << c.want;
}

TEST(PercentEncoding, DecodeLeavesWhatIsNotAnEscape) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"p%40ss%3Aword", "p@ss:word"}, {"%2f%2F", "//"}, {"100%", "100%"}, {"%4", "%4"},
        {"%zz%41", "%zzA"},             {"%%41", "%A"},   {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(percentDecode(c.in), c.want) << c.in;
    EXPECT_EQ(percentEncode("u s@r/'~-._"), "u%20s%40r%2F%27~-._");
    EXPECT_EQ(percentDecode(percentEncode("any\x01 byte\xff")), "any\x01 byte\xff");
    EXPECT_EQ(hexValue('0'), 0);
    EXPECT_EQ(hexValue('f'), 15);
    EXPECT_EQ(hexValue('F'), 15);
    EXPECT_EQ(hexValue('g'), -1);
}

TEST(CleanPath, Lexical) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"/var//mail/./vhosts/", "/var/mail/vhosts"}, {"/var/mail/../../..", "/"}, {"/../etc", "/etc"},
        {"a/../../b", "../b"},                         {"", "."},                   {"./", "."},
        {"/", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(IsIPAddress, WholeTextOnly) {
    for (const char* yes : {"192.0.2.1", "::1", "2001:db8::7", "::ffff:192.0.2.1"}) EXPECT_TRUE(isIPAddress(yes)) << yes;
    for (const char* no : {"", "192.0.2", "192.0.2.1/24", "[::1]", "fe80::1%eth0", "mail.example", " 192.0.2.1"})
        EXPECT_FALSE(isIPAddress(no)) << no;
    EXPECT_FALSE(isIPAddress(std::string("192.0.2.1\0x", 11)));
}

}  // namespace
}  // namespace twql
