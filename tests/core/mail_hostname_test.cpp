// The host name the mail services present: Postfix's myhostname read from main.cf, and
// the machine's own name when main.cf has none that is a plain host name.
#include "core/mail_hostname.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/strings.h"
#include "support/temp_root.h"

namespace twql {
namespace {

TEST(MailHostname, MyhostnameOfMainCf) {
    struct Case {
        const char* mainCf;
        const char* want;  // "" = none usable
    } cases[] = {
        {"myhostname = mail.example.org\n", "mail.example.org"},
        {"myhostname=mail.example.org", "mail.example.org"},
        {"# myhostname = commented.example\nmyhostname = mail.example.org\n", "mail.example.org"},
        // Postfix takes the last setting; a continuation line (leading white space) belongs to it.
        {"myhostname = first.example\nmyhostname =\n\tsecond.example\n", "second.example"},
        {"myhostname = a.example\n# between\n  b.example\n", ""},  // two words: not a name
        {"mydestination = $myhostname, localhost\n", ""},
        {"myhostname = mail.$mydomain\n", ""},
        {"myhostnames = wrong.example\n", ""},
        {"  myhostname = continuation.example\n", ""},  // continues nothing: not a setting
        {"myhostname = vm\r\n", "vm"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(myhostnameOf(c.mainCf), c.want) << c.mainCf;
}

TEST(MailHostname, FromMainCfElseTheMachine) {
    test::TempRoot root;
    root.write("etc/postfix/main.cf", "myhostname = Mail.Example.ORG\n");
    EXPECT_EQ(mailHostname(), "mail.example.org");

    // Without a usable setting: the machine's name, completed when the resolver can.
    root.write("etc/postfix/main.cf", "myhostname = $mydomain\n");
    char buffer[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(buffer, sizeof buffer - 1), 0);
    std::string machine = toLowerAscii(buffer);
    std::string got = mailHostname();
    EXPECT_TRUE(got == machine || got.starts_with(machine + ".")) << got << " for " << machine;
}

}  // namespace
}  // namespace twql
