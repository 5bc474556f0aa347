// The test kit's stand-in tools: recorded argument vectors must round-trip exactly, and
// canned answers must be what the runner sees, including from grandchildren.
#include "support/fake_tools.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.h"

namespace twql {
namespace {

using test::FakeTools;
using Argv = std::vector<std::string>;

// Builds the options for one run: the first element names the tool, and Stdout is the default
// output mode.
RunOptions command(std::vector<std::string> argv, OutputMode mode = OutputMode::Stdout) {
    RunOptions options;
    options.argv = std::move(argv);
    options.output = mode;
    return options;
}

TEST(FakeTools, ArgumentsRoundTripExactly) {
    FakeTools tools;
    tools.add("recorder");
    // Each vector tries a quoting hazard: empty arguments, shell metacharacters, embedded
    // newlines, backslash runs, control bytes and non-ASCII text. The recording must give them
    // back byte for byte.
    const std::vector<Argv> cases = {
        {},
        {""},
        {"", ""},
        {"plain", "with blank", "  padded  "},
        {"it's", "\"double\"", "$HOME", "`id`", "*", "a;b|c&d"},
        {"line1\nline2", "\n", "trailing\n"},
        {"back\\slash", "\\", "\\n", "ends\\", "\\\\n"},
        {"tab\there", "cr\r", "unit\x1fsep", "\x1f"},
        {"--opt=value", "-", "--", "ünïcødé"},
    };
    for (const auto& args : cases) {
        RunOptions options = command({"recorder"});
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        ASSERT_TRUE(runTool(options));
    }
    // calls() lists runs in order without the tool's own name, so the whole table must match, the
    // empty first case included.
    EXPECT_EQ(tools.calls("recorder"), cases);
    tools.clearCalls();
    EXPECT_TRUE(tools.calls("recorder").empty());
}

TEST(FakeTools, CannedAnswersCanChangeAnyTime) {
    FakeTools tools;
    // Exit status 4 makes runTool fail, and in Combined mode the error's output holds stdout, then
    // stderr.
    tools.respond("svc", "out line\n", "err line\n", 4);
    auto first = runTool(command({"svc"}, OutputMode::Combined));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().error.text(), "exit status 4");
    EXPECT_EQ(first.error().output, "out line\nerr line\n");

    // A new answer applies to the next run on the same object, and StdoutOnly keeps leading blanks
    // and empty lines.
    tools.respond("svc", "  spaced\n\n\n", "", 0);
    auto second = runTool(command({"svc"}, OutputMode::StdoutOnly));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->output, "  spaced\n\n\n");

    // A tool added without an answer exits zero and prints nothing.
    tools.add("quiet");
    auto quiet = runTool(command({"quiet", "x"}));
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->output, "");
}

TEST(FakeTools, CustomBodySeesArguments) {
    FakeTools tools;
    // The body is shell script, and "$@" receives the arguments, so the empty second one shows as
    // nothing between commas.
    tools.setBody("echoer", "printf '%s,' \"$@\"; exit 7");
    auto result = runTool(command({"echoer", "a b", ""}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().output, "a b,,");
    EXPECT_EQ(result.error().exitCode, 7);
    EXPECT_EQ(tools.calls("echoer"), (std::vector<Argv>{{"a b", ""}}));

    tools.respond("echoer", "canned", "", 0);  // a canned answer replaces the body
    auto canned = runTool(command({"echoer"}));
    ASSERT_TRUE(canned);
    EXPECT_EQ(canned->output, "canned");
}

TEST(FakeTools, RecordsCallsFromGrandchildrenInOrder) {
    FakeTools tools;
    tools.add("postfix");
    tools.add("systemctl");
    // A child with its own PATH, as a server process started by a test would have.
    RunOptions options = command({"/bin/sh", "-c", "postfix check; systemctl reload postfix; postfix 'a b'"});
    options.extraEnv = {{"PATH", tools.path()}};
    ASSERT_TRUE(runTool(options));
    using Call = std::pair<std::string, Argv>;
    // allCalls merges all tools in call order, and the quoted 'a b' arrives as one argument.
    EXPECT_EQ(tools.allCalls(), (std::vector<Call>{{"postfix", {"check"}},
                                                  {"systemctl", {"reload", "postfix"}},
                                                  {"postfix", {"a b"}}}));
}

TEST(FakeTools, ConcurrentCallsAreRecordedWhole) {
    FakeTools tools;
    tools.add("busy");
    // Longer than bash's output buffer, so one record takes more than one write.
    const std::string big(100000, 'z');
    // Four threads of five runs give twenty records. Each must still hold both 100000-byte
    // arguments, which fails if records from two writers interleave.
    constexpr int kThreads = 4;
    constexpr int kCalls = 5;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) (void)runTool(command({"busy", std::to_string(t), big, big}));
        });
    for (auto& thread : threads) thread.join();
    auto calls = tools.calls("busy");
    ASSERT_EQ(calls.size(), static_cast<size_t>(kThreads * kCalls));
    for (const auto& args : calls) {
        ASSERT_EQ(args.size(), 3u);
        EXPECT_TRUE(args[1] == big && args[2] == big);
    }
}

TEST(FakeTools, PathIsSetForTheObjectsLifeOnly) {
    std::string before = std::getenv("PATH");
    {
        FakeTools tools;
        EXPECT_EQ(std::string(std::getenv("PATH")), tools.path());
        // The fakes first, then the PATH found less its sbin directories.
        std::string want = tools.dir().string();
        // Split the saved PATH on colons, skip empty entries and those ending in /sbin or /sbin/,
        // and append the rest after the fakes directory. For example, /usr/sbin:/usr/bin:: with
        // fakes in F gives F:/usr/bin.
        for (size_t start = 0; start <= before.size();) {
            size_t colon = std::min(before.find(':', start), before.size());
            std::string entry = before.substr(start, colon - start);
            if (!entry.empty() && !entry.ends_with("/sbin") && !entry.ends_with("/sbin/")) want += ":" + entry;
            start = colon + 1;
        }
        EXPECT_EQ(tools.path(), want);
        tools.add("gone-soon");
        EXPECT_TRUE(lookPath("gone-soon"));
        tools.remove("gone-soon");
        EXPECT_FALSE(lookPath("gone-soon"));
    }
    // Once the object is gone, the saved PATH is back and the removed tool is still not found.
    EXPECT_EQ(std::string(std::getenv("PATH")), before);
    EXPECT_FALSE(lookPath("gone-soon"));
}

}  // namespace
}  // namespace twql
