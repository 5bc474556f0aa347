// The reconciler's runner: its error texts with and without output, a missing tool, and a
// hung tool stopped at its time limit with the limit named in the error.
#include "mailconf/tool_run.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.h"
#include "support/fake_tools.h"

namespace twql::mailconf {
namespace {

using namespace std::chrono_literals;
using test::FakeTools;

TEST(ToolRun, ErrorTextsCarryArgumentsStatusAndOutput) {
    FakeTools tools;
    tools.respond("postmap", "", "", 0);
    EXPECT_TRUE(run("postmap", {"/etc/postfix/sender_transport"}));

    tools.respond("postfix", "\n  postfix/postfix-script: fatal: bad main.cf  \n", "warning: on stderr\n", 1);
    auto failed = run("postfix", {"check"});
    ASSERT_FALSE(failed);
    // Both streams are captured; which comes first depends on the tool's write order.
    EXPECT_TRUE(failed.error().text().starts_with("postfix check: exit status 1: ")) << failed.error().text();
    EXPECT_NE(failed.error().text().find("fatal: bad main.cf"), std::string::npos);
    EXPECT_NE(failed.error().text().find("warning: on stderr"), std::string::npos);

    tools.respond("postfix", "  \n\t", "", 3);
    auto quiet = run("postfix", {"reload"});
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().text(), "postfix reload: exit status 3");

    auto missing = run("twql-no-such-tool", {"reload-or-restart", "dovecot"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "twql-no-such-tool reload-or-restart dovecot: \"twql-no-such-tool\": no such program on PATH");
}

TEST(ToolRun, HungToolIsStoppedAtTheLimit) {
    FakeTools tools;
    tools.setBody("postfix", "echo starting; exec sleep 30");
    auto started = std::chrono::steady_clock::now();
    auto hung = run("postfix", {"reload"}, 1s);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().text(), "postfix reload: timed out after 1s: starting");
    EXPECT_EQ(hung.error().code, kRunDeadline);
    EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace twql::mailconf
