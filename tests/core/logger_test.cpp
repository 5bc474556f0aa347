/*
 * Tests the logger's routing and formats by writing one Dev, one Server and one Error line into a
 * temporary directory, then reading back dev.log, server.log and captured stdout. writeAll sets or
 * clears LOG_FORMAT before Logger::New, and TearDown clears it after each test. Dev lines go to
 * dev.log, Server lines to server.log, Error lines to both files, and all three to stdout. Text
 * lines start with a bracketed timestamp, while JSON lines carry a ts field ending in Z.
 */
#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "core/logger.h"
#include "support/temp_dir.h"

namespace {

const std::string kTs = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\])";
const std::string kUtc = R"("ts":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z")";

// regex_match must cover the whole text, so every expected line and newline is spelled out.
bool matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

class LoggerTest : public ::testing::Test {
protected:
    void TearDown() override { ::unsetenv("LOG_FORMAT"); }

    // Writes one line of each level and returns (dev.log, server.log, stdout).
    std::tuple<std::string, std::string, std::string> writeAll(const char* format) {
        if (format) ::setenv("LOG_FORMAT", format, 1);
        else ::unsetenv("LOG_FORMAT");
        auto logger = twql::Logger::New(dir.path().string());
        EXPECT_TRUE(logger);
        // Stdout is captured only around the three writes, and Close must succeed before the files
        // are read.
        testing::internal::CaptureStdout();
        (*logger)->Dev("dev {}", 1);
        (*logger)->Server("server \"quoted\"\nline");
        (*logger)->Error("x {}", 1);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE((*logger)->Close());
        return {dir.read("dev.log"), dir.read("server.log"), out};
    }

    twql::test::TempDir dir;
};

}  // namespace

TEST_F(LoggerTest, TextLinesGoToTheirDestinations) {
    auto [dev, server, out] = writeAll(nullptr);
    EXPECT_TRUE(matches(dev, kTs + R"( \[DEV\] dev 1\n)" + kTs + R"( \[ERROR\] x 1\n)")) << dev;
    // The text file keeps the quote and newline of the Server message as written. Error is
    // prefixed "ERROR:" here but "[ERROR]" in dev.log and stdout.
    EXPECT_TRUE(matches(server, kTs + " server \"quoted\"\nline\n" + kTs + R"( ERROR: x 1\n)")) << server;
    EXPECT_TRUE(matches(out, kTs + R"( \[DEV\] dev 1\n)" + kTs + " server \"quoted\"\nline\n" + kTs +
                                 R"( \[ERROR\] x 1\n)"))
        << out;
}

TEST_F(LoggerTest, JsonLinesInAnyLetterCase) {
    auto [dev, server, out] = writeAll("JSON");
    EXPECT_TRUE(matches(dev, R"(\{"level":"dev","msg":"dev 1",)" + kUtc + R"(\}\n\{"level":"error","msg":"x 1",)" +
                                 kUtc + R"(\}\n)"))
        << dev;
    // In JSON the quote and newline are escaped and the levels are lower-case, while stdout is
    // only checked for three lines.
    EXPECT_TRUE(matches(server, R"(\{"level":"server","msg":"server \\"quoted\\"\\nline",)" + kUtc +
                                    R"(\}\n\{"level":"error","msg":"x 1",)" + kUtc + R"(\}\n)"))
        << server;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
}

TEST_F(LoggerTest, OtherFormatValuesMeanText) {
    auto [dev, server, out] = writeAll("yes");
    // A value other than JSON in some letter case, such as yes, gives text lines, seen by the
    // leading bracket.
    EXPECT_EQ(dev.rfind("[", 0), 0u);
}

TEST_F(LoggerTest, AppendsNeverTruncates) {
    dir.write("dev.log", "old line\n");
    auto logger = twql::Logger::New(dir.path().string());
    ASSERT_TRUE(logger);
    testing::internal::CaptureStdout();
    (*logger)->Dev("new");
    testing::internal::GetCapturedStdout();
    // The earlier line must still start the file after a new write.
    EXPECT_EQ(dir.read("dev.log").rfind("old line\n", 0), 0u);
}

TEST_F(LoggerTest, CreatesMissingDirectoryAndFailsWhenBlockedByAFile) {
    auto created = twql::Logger::New((dir.path() / "a/b/logs").string());
    ASSERT_TRUE(created);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "a/b/logs/server.log"));

    dir.write("blocker", "not a directory");
    auto blocked = twql::Logger::New((dir.path() / "blocker/logs").string());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message.rfind("create log dir: ", 0), 0u) << blocked.error().message;
}
