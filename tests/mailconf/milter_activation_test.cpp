// The last three reconcile steps: when each runs its systemctl commands, and which
// failures fail the step.
#include "mailconf/milter_activation.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "writer_fixture.h"

namespace twql::mailconf {
namespace {

using Calls = std::vector<std::pair<std::string, std::vector<std::string>>>;
using MilterActivation = WriterTest;

TEST_F(MilterActivation, EachStepRunsOnlyWhenItsConditionHolds) {
    AntiSpamSettings greylisting;
    greylisting.GreylistEnabled = true;
    const Calls none;
    struct Case {
        std::string name;
        bool opendmarcInstalled;
        std::function<Result<void>()> step;
        Calls want;
    };
    const std::vector<Case> cases = {
        {"opendkim, signing", false, [] { return reloadOpenDKIM(true); },
         {{"systemctl", {"reload-or-restart", "opendkim"}}}},
        {"opendkim, no signing", false, [] { return reloadOpenDKIM(false); }, none},
        {"opendmarc, signing, installed", true, [] { return reloadOpenDMARC(true); },
         {{"systemctl", {"reload-or-restart", "opendmarc"}}}},
        {"opendmarc, signing, not installed", false, [] { return reloadOpenDMARC(true); }, none},
        {"opendmarc, no signing", true, [] { return reloadOpenDMARC(false); }, none},
        {"postgrey, installed, greylisting", false, [&] { return enableAndReloadPostgrey(true, greylisting); },
         {{"systemctl", {"enable", "postgrey"}}, {"systemctl", {"reload-or-restart", "postgrey"}}}},
        {"postgrey, installed, greylisting off", false, [] { return enableAndReloadPostgrey(true, {}); }, none},
        {"postgrey, not installed", false, [&] { return enableAndReloadPostgrey(false, greylisting); }, none},
    };
    tools.add("systemctl");
    for (const auto& c : cases) {
        if (c.opendmarcInstalled)
            tools.add("opendmarc");
        else
            tools.remove("opendmarc");
        tools.clearCalls();
        auto result = c.step();
        EXPECT_TRUE(result) << c.name << ": " << result.error().text();
        Calls systemctlCalls;
        for (const auto& call : tools.allCalls())
            if (call.first == "systemctl") systemctlCalls.push_back(call);
        EXPECT_EQ(systemctlCalls, c.want) << c.name;
    }
}

TEST_F(MilterActivation, ReloadFailuresFailTheStepEnableFailuresDoNot) {
    tools.setBody("systemctl", R"(if [ "$1" = enable ]; then echo "enable refused" >&2; exit 1; fi; exit 0)");
    AntiSpamSettings greylisting;
    greylisting.GreylistEnabled = true;
    EXPECT_TRUE(enableAndReloadPostgrey(true, greylisting));

    tools.respond("systemctl", "Job for opendkim.service failed.\n", "", 1);
    auto failed = reloadOpenDKIM(true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "systemctl reload-or-restart opendkim: exit status 1: Job for opendkim.service failed.");
    auto postgrey = enableAndReloadPostgrey(true, greylisting);
    ASSERT_FALSE(postgrey);
    EXPECT_EQ(postgrey.error().text(), "systemctl reload-or-restart postgrey: exit status 1: Job for opendkim.service failed.");
}

}  // namespace
}  // namespace twql::mailconf
