// The binary started for real: fatal configuration messages and exit codes, the start-up
// log lines, running without a database, and a listener that cannot bind.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/server_process.h"
#include "support/temp_dir.h"

using twql::test::ServerProcess;
using twql::test::TempDir;

namespace {

// kDate matches the date and time that start the fatal line on standard error ("YYYY/MM/DD
// HH:MM:SS "), and kTs the bracketed timestamp that starts each line of a log file.
const std::string kDate = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
const std::string kTs = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )";

// regex_match must cover the whole text, so a pattern has to account for every line and the final
// newline; any extra output makes it fail.
bool matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Puts a backslash before each regex metacharacter ($& is the whole match), so a message can be
// matched literally; "(31 chars, need >=32)." becomes "\(31 chars, need >=32\)\.".
std::string escapeRegex(const std::string& s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

}  // namespace

// Each case starts the binary with one bad setting and expects exit status 1 and a standard error
// that is exactly one date-prefixed line holding the message.
TEST(Startup, FatalConfigurationEndsWithStatusOneAndOneStderrLine) {
    const std::string noSecret =
        "JWT_SECRET is not set — generate one with `openssl rand -hex 32` and add it to /etc/tarnwell-quayline/.env";
    struct Case {
        const char* name;
        std::string secret;
        std::string apiKey;
        std::string dbUrl;
        std::string message;
        // Cases that give only five values keep this empty, so MAIL_BASE_DIR is left out of the
        // process environment.
        std::string mailBaseDir = "";  // set only when not empty
    } cases[] = {
        {"short", std::string(31, 'k'), "key", "postgres://x@127.0.0.1:1/x",
         "JWT_SECRET is too short (31 chars, need >=32). Generate one with `openssl rand -hex 32`."},
        {"placeholder", "DEFAULT-SECRET", "key", "postgres://x@127.0.0.1:1/x",
         "JWT_SECRET is set to a placeholder value (\"default-secret\"). Replace it with a fresh random string from "
         "`openssl rand -hex 32`."},
        {"empty", "", "key", "postgres://x@127.0.0.1:1/x", noSecret},
        {"no database url", std::string(40, 'k'), "key", "", "required env var DATABASE_URL is not set"},
        {"no api key", std::string(40, 'k'), "", "postgres://x@127.0.0.1:1/x", "required env var API_KEY is not set"},
        // The directory reaches Dovecot's SQL string literal and Postfix's settings unquoted.
        {"mail base dir with a quote", std::string(40, 'k'), "key", "postgres://x@127.0.0.1:1/x",
         "MAIL_BASE_DIR: must be an absolute path of letters, digits, '.', '_', '-' and '/'", "/var/mail/o'brien"},
        {"mail base dir with %", std::string(40, 'k'), "key", "postgres://x@127.0.0.1:1/x",
         "MAIL_BASE_DIR: must be an absolute path of letters, digits, '.', '_', '-' and '/'", "/var/mail/%d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        std::map<std::string, std::string> env = {{"JWT_SECRET", c.secret}, {"API_KEY", c.apiKey},
                                                  {"DATABASE_URL", c.dbUrl}, {"LISTEN_ADDR", "127.0.0.1:1"}};
        if (!c.mailBaseDir.empty()) env["MAIL_BASE_DIR"] = c.mailBaseDir;
        // The .env file holds only a comment, so every setting under test comes from the process
        // environment.
        ServerProcess server(root, env, std::string("# nothing here\n"));
        ASSERT_TRUE(server.start());
        // ASSERT on has_value stops the case when no exit status was obtained, before *status is
        // read.
        auto status = server.waitExit();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 1);
        // Because the whole of standard error must match, a second line or a missing date prefix
        // fails the case.
        EXPECT_TRUE(matches(server.stderrText(), kDate + escapeRegex(c.message) + "\n")) << server.stderrText();
        // The fatal line goes to standard error only.
        EXPECT_FALSE(contains(server.logFile("server.log"), c.message));
    }
}

// Two starts: one with both a .env file and an environment, one with no file at all (nullopt),
// each on its own root and port.
TEST(Startup, ProcessEnvironmentWinsOverEnvFileAndMissingFileIsNoted) {
    TempDir root;
    int port = twql::test::freePort();
    auto env = twql::test::baseServerEnv(port, twql::test::unreachableDatabaseUrl());
    // The file's short secret would be fatal; the environment's valid one wins.
    ServerProcess withFile(root, env, std::string("JWT_SECRET=short\nMAIL_BASE_DIR=/srv/mail\n"));
    ASSERT_TRUE(withFile.start());
    ASSERT_TRUE(withFile.waitReady()) << withFile.stderrText();
    // MAIL_BASE_DIR appears only in the file, so the file is still read for keys the environment
    // does not set.
    EXPECT_TRUE(contains(withFile.logFile("dev.log"), "MAIL_BASE_DIR=/srv/mail"));
    withFile.kill();

    TempDir bare;
    int port2 = twql::test::freePort();
    ServerProcess noFile(bare, twql::test::baseServerEnv(port2, twql::test::unreachableDatabaseUrl()), std::nullopt);
    ASSERT_TRUE(noFile.start());
    ASSERT_TRUE(noFile.waitReady()) << noFile.stderrText();
    EXPECT_TRUE(matches(noFile.stderrText(), kDate + "no \\.env file, reading environment directly\n"))
        << noFile.stderrText();
    // With no file, the config line reports /var/mail/vhosts as MAIL_BASE_DIR.
    EXPECT_TRUE(contains(noFile.logFile("dev.log"), "Config loaded: LISTEN_ADDR=127.0.0.1:" + std::to_string(port2) +
                                                        " MAIL_BASE_DIR=/var/mail/vhosts"));
}

TEST(Startup, WithoutDatabaseLogsBothLinesAndServes) {
    TempDir root;
    int port = twql::test::freePort();
    // An empty string gives an empty but present .env file, unlike nullopt, which gives none.
    ServerProcess server(root, twql::test::baseServerEnv(port, twql::test::unreachableDatabaseUrl()), std::string());
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitReady()) << server.stderrText();

    std::string serverLog = server.logFile("server.log");
    std::string devLog = server.logFile("dev.log");
    // The policy server's line comes from its own thread, so only the order of ours is fixed.
    std::string ours = std::regex_replace(serverLog, std::regex(kTs + "Policy daemon listening on [^\n]*\n"), "");
    // Expected order: banner, database note, a 22-character setup code, the hint naming the code
    // file, then the HTTP listen line with the chosen port.
    EXPECT_TRUE(matches(ours, kTs + R"(Tarnwell Quayline v0\.1\.0 \(Build 053\) starting\.\.\.\n)" + kTs +
                                  "Database not available - setup wizard will guide configuration\n" + kTs +
                                  "setup code: [A-Za-z0-9_-]{22}\n" + kTs +
                                  "The setup page asks for it; it is also in /etc/tarnwell-quayline/setup-code\n" + kTs +
                                  "HTTP server starting on 127\\.0\\.0\\.1:" + std::to_string(port) + "\n"))
        << serverLog;
    EXPECT_TRUE(contains(devLog, "] [DEV] Database error: ping: ")) << devLog;
    // The password never reaches a log.
    EXPECT_FALSE(contains(devLog, "s3cret"));
    EXPECT_FALSE(contains(server.stdoutText(), "s3cret"));
    EXPECT_TRUE(contains(server.stdoutText(), "Database not available - setup wizard will guide configuration"));
}

TEST(Startup, JsonLogFormatFromTheEnvironment) {
    TempDir root;
    int port = twql::test::freePort();
    auto env = twql::test::baseServerEnv(port, twql::test::unreachableDatabaseUrl());
    env["LOG_FORMAT"] = "Json";
    ServerProcess server(root, env, std::string());
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitReady());
    // With LOG_FORMAT "Json" (not all lower case), the first line must be exactly this object,
    // keys in this order, and a ts made only of digits, T, Z, colons and dashes.
    std::string first = server.logFile("server.log").substr(0, server.logFile("server.log").find('\n'));
    EXPECT_TRUE(matches(first, R"(\{"level":"server","msg":"Tarnwell Quayline v0\.1\.0 \(Build 053\) starting\.\.\.","ts":"[0-9TZ:-]+"\})"))
        << first;
}

TEST(Startup, AddressInUseLogsServerFailedAndExitsZero) {
    // Binding to port 0 lets the kernel pick a free port; getsockname reads it back, and the
    // listening socket keeps it taken so the server's own bind fails.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);

    TempDir root;
    ServerProcess server(root, twql::test::baseServerEnv(port, twql::test::unreachableDatabaseUrl()), std::string());
    ASSERT_TRUE(server.start());
    auto status = server.waitExit();
    ::close(fd);
    ASSERT_TRUE(status.has_value());
    // A listener that cannot bind ends with status 0, unlike the fatal configuration cases, and
    // the error appears in both logs, each in its own format.
    EXPECT_EQ(*status, 0);
    std::string expected = "Server failed: listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use";
    EXPECT_TRUE(contains(server.logFile("server.log"), "] ERROR: " + expected)) << server.logFile("server.log");
    EXPECT_TRUE(contains(server.logFile("dev.log"), "] [ERROR] " + expected));
}

TEST(Startup, LogDirectoryThatCannotBeCreatedStopsTheProcess) {
    TempDir root;
    // A regular file at the log directory's path makes directory creation fail; with no log file
    // possible, the reason must appear on standard error and the exit status must be non-zero.
    root.write("var/log/tarnwell-quayline", "a file in the way");
    int port = twql::test::freePort();
    ServerProcess server(root, twql::test::baseServerEnv(port, twql::test::unreachableDatabaseUrl()), std::string());
    ASSERT_TRUE(server.start());
    auto status = server.waitExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_TRUE(contains(server.stderrText(), "create log dir: ")) << server.stderrText();
}

TEST(Startup, RestartRightAfterServerClosedConnectionsBinds) {
    // Connections the server closed itself stay in TIME-WAIT on its port for a minute; a
    // restart under a service manager must still bind at once.
    int port = twql::test::freePort();
    auto env = twql::test::baseServerEnv(port, twql::test::unreachableDatabaseUrl());
    TempDir root;
    {
        ServerProcess first(root, env, std::string());
        ASSERT_TRUE(first.start());
        ASSERT_TRUE(first.waitReady()) << first.stderrText();
        // A fresh client per request and "Connection: close" give 30 separate connections for the
        // server to close.
        for (int i = 0; i < 30; ++i) {
            auto c = first.client();
            auto r = c->Get("/login", {{"Connection", "close"}});
            ASSERT_TRUE(r);
        }
        // The block ends right after the kill, so the first process is gone before the second
        // starts with the same root, environment and port.
        first.kill();
    }
    ServerProcess second(root, env, std::string());
    ASSERT_TRUE(second.start());
    // On failure the server log is printed, since a bind error would be written there.
    EXPECT_TRUE(second.waitReady()) << second.logFile("server.log");
    EXPECT_FALSE(contains(second.logFile("server.log"), "address already in use"));
    // A static asset answered with 200 shows the second process is actually serving, not only that
    // it logged a start.
    auto r = second.client()->Get("/ui/fonts/inter.css");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}
