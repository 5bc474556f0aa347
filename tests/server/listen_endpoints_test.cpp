// GET/POST /api/v1/postfix/listen and /api/v1/dovecot/listen through the real binary, with
// stand-in postconf, doveconf and systemctl whose calls and the written file are checked.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_server.h"

using nlohmann::json;
using Calls = std::vector<std::pair<std::string, std::vector<std::string>>>;

namespace {

// The file the dovecot setter writes, read back relative to the test root; the server's error
// message names it as an /etc path.
constexpr const char* kListenFile = "etc/dovecot/conf.d/99-tarnwell-quayline-listen.conf";

// One server without a database (these endpoints need none), shared by the suite.
class ListenEndpoints : public twql::test::ToolServerTest {
protected:
    void SetUp() override {
        // Every test starts with all three tools answering with empty output, so a case that
        // changed an answer does not leak into the next test on the shared server.
        for (const char* tool : {"postconf", "doveconf", "systemctl"}) tools->respond(tool, "");
        // The setter writes into this directory, and the failure test removes it, so it is made
        // again before each test.
        std::filesystem::create_directories(root->path() / "etc/dovecot/conf.d");
        // Calls made while setting up are dropped, leaving only those the test causes.
        tools->clearCalls();
    }

    static json getOk(const std::string& path) {
        // Fails the test on any status but 200, yet still hands back the body for comparison.
        auto [status, body] = get(path);
        EXPECT_EQ(status, 200) << path;
        return body;
    }
};

}  // namespace

// Postfix's value is split at ", ", and an empty value or a failing postconf both read as all. For
// Dovecot a lone :: reads as *, while :: next to * is kept, and a failing doveconf also reads as
// *.
TEST_F(ListenEndpoints, GettersReportTheSettingOrAllInterfaces) {
    struct Case {
        const char* tool;
        std::string out;
        int status;
        const char* path;
        std::vector<std::string> want;
    } cases[] = {
        {"postconf", "inet_interfaces = 192.0.2.1, 192.0.2.2\n", 0, "/api/v1/postfix/listen", {"192.0.2.1", "192.0.2.2"}},
        {"postconf", "inet_interfaces = loopback-only\n", 0, "/api/v1/postfix/listen", {"loopback-only"}},
        {"postconf", "inet_interfaces =\n", 0, "/api/v1/postfix/listen", {"all"}},
        {"postconf", "", 1, "/api/v1/postfix/listen", {"all"}},
        {"doveconf", "listen = ::\n", 0, "/api/v1/dovecot/listen", {"*"}},
        {"doveconf", "listen = *, ::\n", 0, "/api/v1/dovecot/listen", {"*", "::"}},
        {"doveconf", "listen = 192.0.2.1\n", 0, "/api/v1/dovecot/listen", {"192.0.2.1"}},
        {"doveconf", "", 1, "/api/v1/dovecot/listen", {"*"}},
    };
    for (const auto& c : cases) {
        // Each case replaces the tool's answer before its request, so the status column decides
        // whether that run fails.
        tools->respond(c.tool, c.out, "", c.status);
        EXPECT_EQ(getOk(c.path), json({{"ips", c.want}})) << c.path << " " << c.out;
    }
    // The first call of each tool named only the setting to print.
    EXPECT_EQ(tools->calls("postconf").front(), std::vector<std::string>{"inet_interfaces"});
    EXPECT_EQ(tools->calls("doveconf").front(), std::vector<std::string>{"listen"});
}

TEST_F(ListenEndpoints, PostfixSetterRunsPostconfThenRestart) {
    // A missing, empty or null ips list sets all. Entries are joined by ", " into the one argument
    // after -e.
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "inet_interfaces = all"},
        {R"({"ips": []})", "inet_interfaces = all"},
        {R"({"ips": null})", "inet_interfaces = all"},
        {R"({"ips": ["192.0.2.1", "2001:db8::1"]})", "inet_interfaces = 192.0.2.1, 2001:db8::1"},
        {R"({"ips": ["loopback-only"]})", "inet_interfaces = loopback-only"},
    };
    for (const auto& [body, setting] : cases) {
        tools->clearCalls();
        auto [status, answer] = post("/api/v1/postfix/listen", body);
        EXPECT_EQ(status, 200) << body;
        EXPECT_EQ(answer, json({{"message", "postfix listen IPs updated and restarted"}})) << body;
        // The exact sequence: postconf runs first and only then the postfix restart, and nothing
        // else is run.
        EXPECT_EQ(tools->allCalls(), (Calls{{"postconf", {"-e", setting}}, {"systemctl", {"restart", "postfix"}}}))
            << body;
    }
}

TEST_F(ListenEndpoints, DovecotSetterWritesListenFileThenRestart) {
    // The file holds one newline-ended listen line, and no addresses write *.
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "listen = *\n"},
        {R"({"ips": []})", "listen = *\n"},
        {R"({"ips": ["192.0.2.1", "::1"]})", "listen = 192.0.2.1, ::1\n"},
    };
    for (const auto& [body, text] : cases) {
        tools->clearCalls();
        auto [status, answer] = post("/api/v1/dovecot/listen", body);
        EXPECT_EQ(status, 200) << body;
        EXPECT_EQ(answer, json({{"message", "dovecot listen IPs updated and restarted"}})) << body;
        EXPECT_EQ(root->read(kListenFile), text) << body;
        // Only the restart is run; the file is written directly, not through doveconf.
        EXPECT_EQ(tools->allCalls(), (Calls{{"systemctl", {"restart", "dovecot"}}})) << body;
    }
}

// The listen file is replaced whole: a link in its place is replaced itself, never written
// through (the server runs as root), and an existing file keeps its mode.
TEST_F(ListenEndpoints, DovecotListenFileIsReplacedNeverWrittenThroughALink) {
    // A target file with content and mode 0440 that must come through the request untouched.
    root->write("victim/sudoers", "root ALL=(ALL) ALL\n", 0440);
    // The listen file from an earlier test is removed, since create_symlink fails when the name
    // already exists.
    std::filesystem::remove(root->path() / kListenFile);
    std::filesystem::create_symlink(root->path() / "victim/sudoers", root->path() / kListenFile);
    auto [status, answer] = post("/api/v1/dovecot/listen", R"({"ips": ["192.0.2.1"]})");
    EXPECT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(root->read("victim/sudoers"), "root ALL=(ALL) ALL\n");
    // The name is now a regular file holding the new setting, and the link is gone.
    EXPECT_FALSE(std::filesystem::is_symlink(root->path() / kListenFile));
    EXPECT_EQ(root->read(kListenFile), "listen = 192.0.2.1\n");

    ::chmod((root->path() / kListenFile).c_str(), 0600);
    std::tie(status, answer) = post("/api/v1/dovecot/listen", "{}");
    EXPECT_EQ(status, 200) << answer.dump();
    struct stat st {};
    ASSERT_EQ(::stat((root->path() / kListenFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Removed so later tests on the shared root do not start with it.
    std::filesystem::remove(root->path() / kListenFile);
}

TEST_F(ListenEndpoints, SettersRefuseBadBodiesBeforeAnyChange) {
    // Known content, so the end of the test can prove that no refused body changed the file.
    root->write(kListenFile, "listen = *\n");
    const std::pair<std::string, std::string> cases[] = {
        {"not json", "invalid JSON: malformed request body"},
        {"", "invalid JSON: empty request body"},
        {"[]", "request body must be a JSON object"},
        {R"({"ips": "192.0.2.1"})", "field \"ips\" must be an array of strings"},
        {R"({"ips": [1]})", "field \"ips\" must be an array of strings"},
        // Entries become part of a main.cf line or a Dovecot configuration line.
        {R"({"ips": ["192.0.2.1\nmydestination = evil"]})",
         "ips: invalid listen address \"192.0.2.1\nmydestination = evil\""},
        {R"({"ips": ["*", "x\n!include /tmp/evil"]})", "ips: invalid listen address \"x\n!include /tmp/evil\""},
    };
    // Both setters share the same body checks and messages, including entries holding a newline
    // that would add a configuration line.
    for (const char* path : {"/api/v1/postfix/listen", "/api/v1/dovecot/listen"}) {
        for (const auto& [body, error] : cases) {
            auto [status, answer] = post(path, body);
            EXPECT_EQ(status, 400) << path << " " << body;
            EXPECT_EQ(answer, json({{"error", error}})) << path << " " << body;
        }
    }
    // No tool ran and the file kept its content, so every refusal came before any change.
    EXPECT_TRUE(tools->allCalls().empty());
    EXPECT_EQ(root->read(kListenFile), "listen = *\n");
}

TEST_F(ListenEndpoints, SetterFailuresAnswer500WithTheRunError) {
    // postconf fails with status 1 and text on both streams. The answer gives only the exit
    // status, and the restart never runs.
    tools->respond("postconf", "postconf: fatal: out\n", "postconf: fatal: err\n", 1);
    auto [status, answer] = post("/api/v1/postfix/listen", "{}");
    EXPECT_EQ(status, 500);
    EXPECT_EQ(answer, json({{"error", "exit status 1"}}));
    EXPECT_TRUE(tools->calls("systemctl").empty());

    // A failed restart is reported although the file is already written.
    tools->respond("systemctl", "", "Failed to restart\n", 4);
    std::tie(status, answer) = post("/api/v1/dovecot/listen", R"({"ips": ["192.0.2.7"]})");
    EXPECT_EQ(status, 500);
    EXPECT_EQ(answer, json({{"error", "exit status 4"}}));
    EXPECT_EQ(root->read(kListenFile), "listen = 192.0.2.7\n");

    // With the directory gone the write fails, the answer names the path and the error, and no
    // restart follows; SetUp makes the directory again for the next test.
    std::filesystem::remove_all(root->path() / "etc/dovecot");
    // Drops the earlier dovecot restart so the check below sees only this request's calls.
    tools->clearCalls();
    std::tie(status, answer) = post("/api/v1/dovecot/listen", "{}");
    EXPECT_EQ(status, 500);
    EXPECT_EQ(answer,
              json({{"error", "write /etc/dovecot/conf.d/99-tarnwell-quayline-listen.conf: no such file or directory"}}));
    EXPECT_TRUE(tools->calls("systemctl").empty());
}

TEST_F(ListenEndpoints, NeedCredentials) {
    // Without the key header the answer is 401 and no tool runs.
    auto r = server->client()->Post("/api/v1/postfix/listen", "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_TRUE(tools->allCalls().empty());
}
