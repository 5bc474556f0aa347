#include <gtest/gtest.h>

#include "ops/server_info.h"

using namespace twql::ops;

TEST(ServerInfo, ParsesTheProbesOutputs) {
    EXPECT_EQ(osPrettyNameFrom("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(osPrettyNameFrom("PRETTY_NAME='Odd'\n"), "'Odd'");
    EXPECT_EQ(osPrettyNameFrom("NAME=x\n"), "unknown");
    EXPECT_EQ(postfixVersionFrom("mail_version = 3.7.11\n"), "3.7.11");
    EXPECT_EQ(postfixVersionFrom("3.7.11\n"), "3.7.11");
    EXPECT_EQ(dovecotVersionFrom("2.3.19.1 (9b53102964)\n"), "2.3.19.1");
    EXPECT_EQ(dovecotVersionFrom("\n"), "unknown");
}
