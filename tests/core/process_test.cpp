// The process runner: outcomes and their texts, output modes, deadlines and process
// groups, environment, stdin, and use from several threads.
#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_tools.h"
#include "support/temp_dir.h"
#include "support/temp_root.h"

namespace twql {
namespace {

using namespace std::chrono_literals;
using test::FakeTools;
using test::TempDir;
using test::TempRoot;

// Runs argv directly with the given output mode, which defaults to Stdout.
RunOptions command(std::vector<std::string> argv, OutputMode mode = OutputMode::Stdout) {
    RunOptions options;
    options.argv = std::move(argv);
    options.output = mode;
    return options;
}

RunOptions shell(std::string script, OutputMode mode = OutputMode::Stdout) {
    RunOptions options;
    // The trailing "sh" fills $0, so arguments pushed onto argv later become $1, $2 and so on, as
    // the streaming and clean-start tests rely on.
    options.argv = {"sh", "-c", std::move(script), "sh"};
    options.output = mode;
    return options;
}

// Every child we started has been reaped: nothing is left to wait for.
void expectNoChildren() {
    // errno is cleared first so the check reads what waitpid left. waitpid(-1, WNOHANG) fails with
    // ECHILD only when no child, running or zombie, remains.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A process that exists and is not a zombie (orphans may wait as zombies for a PID 1
// that does not reap them).
bool processRunning(pid_t pid) {
    // A missing stat file means the process is gone and reads as not running.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    if (!std::getline(stat, content)) return false;
    // The command name sits in parentheses and may itself hold ')' or spaces, so the last ')' is
    // found. The state letter is two characters after it.
    auto close = content.rfind(')');
    if (close == std::string::npos || close + 2 >= content.size()) return false;
    char state = content[close + 2];
    // 'Z' (zombie) and 'X' (dead) both count as gone.
    return state != 'Z' && state != 'X';
}

// One expected outcome. exitCode is -1 when the run ended without an exit status (start failure,
// signal or deadline).
struct OutcomeCase {
    const char* name;
    RunOptions options;
    bool ok;
    std::string output;
    std::string error;  // exact text when !ok
    std::string_view code;
    int exitCode;
};

TEST(ProcessRun, OutcomesCarryOutputTextCodeAndStatus) {
    TempDir dir;
    // Mode 0644 makes exec fail with permission denied, which gives kRunStart and not
    // kRunNotFound.
    auto notExecutable = dir.write("plain.sh", "#!/bin/sh\necho hi\n", 0644);

    std::vector<OutcomeCase> cases;
    cases.push_back({"success with output", shell("printf 'a\\nb\\n'"), true, "a\nb\n", "", "", 0});
    cases.push_back({"exit status", shell("echo partial; exit 3"), false, "partial\n", "exit status 3", kRunExit, 3});
    // A bare name missing from PATH gives kRunNotFound. A path with a slash (the row below) gives
    // kRunStart with fork/exec text.
    cases.push_back({"not found", command({"twql-no-such-tool", "x"}), false, "",
                     "\"twql-no-such-tool\": no such program on PATH", kRunNotFound, -1});
    // Output written before the signal is still returned with the error.
    cases.push_back({"killed by signal", shell("echo before; kill -KILL $$"), false, "before\n", "signal: killed",
                     kRunSignal, -1});
    cases.push_back({"terminated by signal", shell("kill -TERM $$"), false, "", "signal: terminated", kRunSignal, -1});
    cases.push_back({"permission denied", command({notExecutable.string()}), false, "",
                     "fork/exec " + notExecutable.string() + ": permission denied", kRunStart, -1});
    cases.push_back({"missing path with slash", command({"/nonexistent/tool"}), false, "",
                     "fork/exec /nonexistent/tool: no such file or directory", kRunStart, -1});
    // A default RunOptions has an empty argv.
    cases.push_back({"no command", {}, false, "", "no command to run", kRunStart, -1});
    {
        auto options = shell("pwd");
        options.workDir = "/nonexistent-dir";
        cases.push_back(
            {"missing work dir", options, false, "", "chdir /nonexistent-dir: no such file or directory", kRunStart, -1});
    }
    {
        auto options = shell("echo never");
        // A deadline one second in the past.
        options.deadline = Deadline::at(Deadline::Clock::now() - 1s);
        cases.push_back({"deadline already passed", options, false, "", "context deadline exceeded", kRunDeadline, -1});
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = runTool(c.options);
        // ASSERT stops the loop on a mismatch, before result is dereferenced on the wrong branch.
        ASSERT_EQ(result.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(result->output, c.output);
            EXPECT_EQ(result->exitCode, 0);
        } else {
            EXPECT_EQ(result.error().error.text(), c.error);
            EXPECT_EQ(result.error().error.code, c.code);
            EXPECT_EQ(result.error().output, c.output);
            EXPECT_EQ(result.error().exitCode, c.exitCode);
        }
    }
    // Every failure path, signals and deadlines included, must still reap its child.
    expectNoChildren();
}

TEST(ProcessRun, ExpiredDeadlineStartsNothing) {
    FakeTools tools;
    // FakeTools records each call, so an empty call list shows the child was never started.
    tools.add("probe");
    RunOptions options = command({"probe"});
    options.deadline = Deadline::at(Deadline::Clock::now() - 1ms);
    ASSERT_FALSE(runTool(options));
    EXPECT_TRUE(tools.calls("probe").empty());
}

TEST(ProcessRun, DeadlineKillsWholeProcessGroup) {
    // The child prints its background grandchild's pid and waits for it.
    auto options = shell("sleep 30 & echo $!; wait");
    options.deadline = Deadline::after(300ms);
    auto started = std::chrono::steady_clock::now();
    auto result = runTool(options);
    auto took = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error.text(), "signal: killed");
    EXPECT_EQ(result.error().error.code, kRunSignal);
    EXPECT_LT(took, 5s);
    // Output captured before the kill holds the grandchild's pid line. stoi stops at the newline.
    pid_t grandchild = std::stoi(result.error().output);
    ASSERT_GT(grandchild, 0);
    // SIGKILL has been sent to the group; give the kernel a moment to finish it.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (processRunning(grandchild) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(processRunning(grandchild)) << "grandchild " << grandchild << " survived";
    expectNoChildren();
}

TEST(ProcessRun, DeadlineKillsChildWithoutCapturedOutput) {
    // With OutputMode::None there is no output pipe to read until EOF, so the deadline alone must
    // end the wait.
    RunOptions options = command({"sleep", "30"}, OutputMode::None);
    options.deadline = Deadline::after(200ms);
    auto started = std::chrono::steady_clock::now();
    auto result = runTool(options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error.text(), "signal: killed");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(ProcessRun, DescendantKeepingOutputOpenDoesNotHangRun) {
    // The child exits at once; its background grandchild keeps the output pipe open.
    auto started = std::chrono::steady_clock::now();
    // sh exits right after echo, but the grandchild still holds the output pipe. A runner that
    // waited for EOF would block for the full 30 s sleep.
    auto result = runTool(shell("sleep 30 & echo $!"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // well short of the 30 s sleep
    ASSERT_TRUE(result) << result.error().error.text();
    pid_t grandchild = std::stoi(result->output);
    ASSERT_GT(grandchild, 0);
    ::kill(grandchild, SIGKILL);
    expectNoChildren();
}

TEST(ProcessRun, OutputModesDecideWhatIsCaptured) {
    struct Case {
        OutputMode mode;
        std::string expected;
    };
    const Case cases[] = {
        {OutputMode::Combined, "1\n2\n3\n"},
        {OutputMode::Stdout, "1\n3\n"},
        {OutputMode::StdoutOnly, "1\n3\n"},
        {OutputMode::None, ""},
    };
    for (const auto& c : cases) {
        // The enum is traced as its int value.
        SCOPED_TRACE(static_cast<int>(c.mode));
        // ":" keeps the None case's stdout quiet in the test log.
        auto options = shell(c.mode == OutputMode::None ? ":" : "echo 1; echo 2 >&2; echo 3", c.mode);
        auto result = runTool(options);
        ASSERT_TRUE(result) << result.error().error.text();
        EXPECT_EQ(result->output, c.expected);
    }
}

TEST(ProcessRun, OnLineStreamsLinesAsTheyArrive) {
    TempDir dir;
    auto flag = dir.path() / "first-seen";
    // The tool only goes on once the first line has reached the callback: a runner that
    // delivered lines only at the end would hit the deadline here.
    auto options = shell("echo first; while [ ! -e \"$1\" ]; do sleep 0.02; done; printf 'second\\r\\n\\nlast'");
    options.argv.push_back(flag.string());
    options.deadline = Deadline::after(20s);
    std::vector<std::string> lines;
    options.onLine = [&](std::string_view line) {
        lines.emplace_back(line);
        // Creating the flag from inside the callback is what lets the script go on, so the
        // callback must run while the child is still alive.
        if (line == "first") std::ofstream(flag).put('x');
    };
    auto result = runTool(options);
    ASSERT_TRUE(result) << result.error().error.text();
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second\r", "", "last"}));
    EXPECT_EQ(result->output, "first\nsecond\r\n\nlast");
}

TEST(ProcessRun, OnLineGetsPartialLineOfFailedRun) {
    std::vector<std::string> lines;
    // The unterminated "two" is still passed to onLine even though the run fails with exit status
    // 1.
    auto options = shell("printf 'one\\ntwo'; exit 1", OutputMode::Combined);
    options.onLine = [&](std::string_view line) { lines.emplace_back(line); };
    auto result = runTool(options);
    ASSERT_FALSE(result);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

TEST(ProcessRun, ExtraEnvAddsAndOverrides) {
    ::setenv("TWQL_PROC_OUTER", "outer", 1);
    ::setenv("TWQL_PROC_KEEP", "kept", 1);
    // grep -c counts the TWQL_PROC_OUTER entries in the child's environment. Expecting 1 shows
    // that repeated keys in extraEnv collapse, with the last pair ("inner") winning.
    auto options = shell("printf '%s|%s|%s|' \"$TWQL_PROC_OUTER\" \"$TWQL_PROC_NEW\" \"$TWQL_PROC_KEEP\"; "
                         "env | grep -c '^TWQL_PROC_OUTER='");
    options.extraEnv = {{"TWQL_PROC_OUTER", "first"}, {"TWQL_PROC_NEW", "new"}, {"TWQL_PROC_OUTER", "inner"}};
    auto result = runTool(options);
    ::unsetenv("TWQL_PROC_OUTER");
    ::unsetenv("TWQL_PROC_KEEP");
    ASSERT_TRUE(result) << result.error().error.text();
    EXPECT_EQ(result->output, "inner|new|kept|1\n");
}

TEST(ProcessRun, WorkDirIsMappedUnderRoot) {
    // TempRoot maps absolute paths under a temporary root, so workDir "/srv" lands in root/srv.
    // pwd -P resolves links, which is why the expected value is canonical.
    TempRoot root;
    root.write("srv/marker", "");
    auto options = shell("pwd -P");
    options.workDir = "/srv";
    auto result = runTool(options);
    ASSERT_TRUE(result) << result.error().error.text();
    EXPECT_EQ(result->output, std::filesystem::canonical(root.path() / "srv").string() + "\n");
}

TEST(ProcessRun, StdinIsFedWhileOutputIsRead) {
    // Larger than both pipe buffers together: writing all before reading would deadlock.
    std::string input;
    // Numbered lines until the input passes 3 MiB.
    for (int i = 0; input.size() < 3 * 1024 * 1024; ++i) input += "line " + std::to_string(i) + "\n";
    RunOptions options = command({"cat"});
    options.stdinData = input;
    options.deadline = Deadline::after(60s);
    auto result = runTool(options);
    ASSERT_TRUE(result) << result.error().error.text();
    EXPECT_EQ(result->output.size(), input.size());
    // EXPECT_TRUE on == avoids printing megabytes of text on a mismatch.
    EXPECT_TRUE(result->output == input);
}

TEST(ProcessRun, ChildIgnoringStdinDoesNotHurtUs) {
    // The write end sees EPIPE once the child is gone; SIGPIPE must not end this process.
    RunOptions options = shell("echo done");
    // 2 MiB that the child never reads, so writes are still pending when it exits.
    options.stdinData = std::string(2 * 1024 * 1024, 'x');
    options.deadline = Deadline::after(60s);
    auto result = runTool(options);
    ASSERT_TRUE(result) << result.error().error.text();
    EXPECT_EQ(result->output, "done\n");

    RunOptions none = shell("read line; echo \"[$line]\"");
    auto noInput = runTool(none);  // stdin is /dev/null
    ASSERT_TRUE(noInput);
    EXPECT_EQ(noInput->output, "[]\n");
}

TEST(ProcessRun, ChildStartsClean) {
    // A descriptor without CLOEXEC, a blocked signal and an ignored SIGPIPE are ours only.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    struct sigaction ignore {}, previousPipe {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previousPipe);

    auto options = shell(
        "test -e /proc/self/fd/$1 && echo leaked || echo closed; "
        "grep -E '^(SigBlk|SigIgn)' /proc/$$/status | cut -f2; "
        "echo $$ $(cut -d' ' -f5 /proc/$$/stat)");
    options.argv.push_back(std::to_string(leaked));
    auto result = runTool(options);

    ::sigaction(SIGPIPE, &previousPipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(leaked);
    ASSERT_TRUE(result) << result.error().error.text();

    auto lines = std::vector<std::string>{};
    std::string line;
    std::istringstream in(result->output);
    while (std::getline(in, line)) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << result->output;
    EXPECT_EQ(lines[0], "closed");
    EXPECT_EQ(lines[1], "0000000000000000");  // nothing blocked
    unsigned long long ignored = std::stoull(lines[2], nullptr, 16);
    // Signal n is bit n-1 of the SigIgn mask; for SIGPIPE (13) that is bit 12.
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored";
    // "$$ pgrp": the child leads its own process group.
    auto space = lines[3].find(' ');
    EXPECT_EQ(lines[3].substr(0, space), lines[3].substr(space + 1));
}

TEST(ProcessRun, ConcurrentRunsKeepTheirOwnOutput) {
    // 6 threads times 15 runs. Each thread uses its own stdin letter and each run its own tag, so
    // crossed pipes or swapped results show up as mismatches.
    constexpr int kThreads = 6;
    constexpr int kRuns = 15;
    std::vector<std::thread> threads;
    std::vector<int> mismatches(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // Each thread writes only its own slot in mismatches, so no lock is needed.
        threads.emplace_back([t, &mismatches] {
            for (int i = 0; i < kRuns; ++i) {
                std::string tag = std::to_string(t) + "-" + std::to_string(i);
                RunOptions options = command({"sh", "-c", "cat; echo \"$1\"", "sh", tag});
                options.stdinData = std::string(100000, static_cast<char>('a' + t));
                options.deadline = Deadline::after(60s);
                auto result = runTool(options);
                // Expected output is 100000 bytes of the thread's letter, then the tag and a
                // newline.
                if (!result || result->output != *options.stdinData + tag + "\n") ++mismatches[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    expectNoChildren();
}

TEST(ProcessLookPath, FindsExecutablesOnPathOnly) {
    FakeTools tools;
    tools.add("twql-probe");
    TempDir dir;
    auto plain = dir.write("plain", "x", 0644);
    auto exe = dir.write("exe", "#!/bin/sh\n", 0755);

    EXPECT_EQ(lookPath("twql-probe"), (tools.dir() / "twql-probe").string());
    EXPECT_EQ(lookPath("twql-no-such-tool"), std::nullopt);
    EXPECT_EQ(lookPath(""), std::nullopt);
    // A name with a slash is checked as given, without PATH, and must be an executable file: a
    // 0644 file and a directory both give nullopt.
    EXPECT_EQ(lookPath(exe.string()), exe.string());
    EXPECT_EQ(lookPath(plain.string()), std::nullopt);
    EXPECT_EQ(lookPath(dir.path().string()), std::nullopt);  // a directory is no program

    // Relative PATH entries are never searched, even when they hold the program.
    dir.write("twql-probe", "#!/bin/sh\n", 0755);
    auto relative = std::filesystem::relative(dir.path()).string();
    ASSERT_NE(relative.front(), '/');
    ::setenv("PATH", (relative + "::" + tools.path()).c_str(), 1);
    EXPECT_EQ(lookPath("twql-probe"), (tools.dir() / "twql-probe").string());
    ::setenv("PATH", tools.path().c_str(), 1);
}

TEST(ProcessRunOutput, ReturnsOutputOrError) {
    // runOutput returns the captured text on success. On failure its error carries the same text()
    // and code as runTool's error part.
    auto ok = runOutput({"sh", "-c", "echo out; echo err >&2"}, OutputMode::Combined);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "out\nerr\n");
    auto bad = runOutput({"sh", "-c", "exit 2"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "exit status 2");
    EXPECT_EQ(bad.error().code, kRunExit);
}

}  // namespace
}  // namespace twql
