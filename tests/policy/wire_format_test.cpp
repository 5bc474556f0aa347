// The delegation protocol as the server reads and writes it: line splitting and limits,
// attribute parsing, several requests per connection and the over-long line.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "policy/line_reader.h"
#include "policy/policy_request.h"
#include "policy_fixture.h"

using twql::policy::decimalOrZero;
using twql::policy::LineReader;
using twql::policy::Request;
using twql::test::PolicyClient;
using twql::test::rcptRequest;
using twql::test::requestText;

namespace {

// Feeds `input` to a LineReader through a socket pair and collects what it yields.
std::vector<std::string> readAll(const std::string& input) {
    // fds[0] goes to the LineReader and fds[1] to the writer thread, so the reader does real
    // blocking reads on a stream descriptor.
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The writer runs on its own thread so a send that blocks on a full socket buffer cannot
    // deadlock the reader on this thread.
    std::thread writer([&] {
        // Small pieces, so lines straddle reads.
        for (size_t at = 0; at < input.size(); at += 7000) {
            // substr clamps the last piece to what remains, so a 10000-byte input goes out as 7000
            // bytes and then 3000.
            std::string_view piece = std::string_view(input).substr(at, 7000);
            // MSG_NOSIGNAL makes a send after the reader has closed its end fail with an error
            // instead of raising SIGPIPE. The loop then stops.
            if (::send(fds[1], piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
        }
        ::shutdown(fds[1], SHUT_WR);
    });
    std::vector<std::string> out;
    LineReader reader(fds[0]);
    std::string_view line;
    // Lines are collected until the first status other than Line, which is recorded as a marker so
    // expected vectors also state how reading ended.
    for (;;) {
        auto status = reader.next(line);
        if (status == LineReader::Status::Line) {
            out.emplace_back(line);
            continue;
        }
        // Every status other than Line and TooLong is recorded as "<end>".
        out.push_back(status == LineReader::Status::TooLong ? "<too long>" : "<end>");
        break;
    }
    ::close(fds[0]);  // unblocks the writer when the reader gave up early
    writer.join();
    ::close(fds[1]);
    return out;
}

// Each case lists the lines the reader yields, then a marker for how reading ended. Only a single
// CR directly before the LF is stripped, so "a=1\r\r\n" yields "a=1\r". A line of kMaxLine-1 bytes
// plus LF is accepted, and so is kMaxLine-2 bytes plus CRLF, so the terminator counts toward the
// limit. kMaxLine bytes of text ends reading with TooLong, and the "z" after it is never returned.
TEST(LineReader, SplitsLinesAndDropsOnlyTheCarriageReturnBeforeTheNewline) {
    struct Case {
        const char* name;
        // Raw bytes as they arrive on the socket, carriage returns included.
        std::string input;
        // The lines yielded in order, ending with "<end>" or "<too long>" as readAll records them.
        std::vector<std::string> lines;
    } cases[] = {
        {"LF", "a=1\nb=2\n\n", {"a=1", "b=2", "", "<end>"}},
        {"CRLF", "a=1\r\n\r\n", {"a=1", "", "<end>"}},
        {"inner CR kept", "a=1\rx\n", {"a=1\rx", "<end>"}},
        {"only one CR dropped", "a=1\r\r\n", {"a=1\r", "<end>"}},
        {"unterminated last line is not a line", "a=1\nb=2", {"a=1", "<end>"}},
        {"longest line accepted", std::string(LineReader::kMaxLine - 1, 'x') + "\nz\n",
         {std::string(LineReader::kMaxLine - 1, 'x'), "z", "<end>"}},
        {"longest CRLF line accepted", std::string(LineReader::kMaxLine - 2, 'x') + "\r\n",
         {std::string(LineReader::kMaxLine - 2, 'x'), "<end>"}},
        {"one byte more ends the reading", "a=1\n" + std::string(LineReader::kMaxLine, 'x') + "\nz\n",
         {"a=1", "<too long>"}},
    };
    for (const auto& c : cases) {
        // One EXPECT serves every case, so the trace is what tells a failure's case apart.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readAll(c.input), c.lines);
    }
}

// The expected values follow from splitting at the first '=' and letting a later line for a name
// replace the earlier one. size goes "1", "", "20", and recipient_count keeps the second '=' as
// "=3". encryption_protocol is never sent and stays empty, and an unknown name leaves the checked
// fields unchanged.
TEST(PolicyRequest, FirstEqualsSplitsAndLaterLinesReplace) {
    Request r;
    for (const char* line : {"request=smtpd_access_policy", "sasl_username=a@b=c", "size=1", "size=", "size=20",
                             "=instance=x", "instance", "recipient_count==3", "unknown=1", "instance=i-1"})
        r.applyLine(line);
    EXPECT_EQ(r.request, "smtpd_access_policy");
    EXPECT_EQ(r.sasl_username, "a@b=c");
    EXPECT_EQ(r.size, "20");
    EXPECT_EQ(r.recipient_count, "=3");
    EXPECT_EQ(r.instance, "i-1");
    EXPECT_EQ(r.encryption_protocol, "");
    // clear empties the fields so one Request can serve the next request on the same connection.
    r.clear();
    EXPECT_EQ(r.request, "");
    EXPECT_EQ(r.sasl_username, "");
    EXPECT_EQ(r.instance, "");
}

// Only a whole string of an optional single sign followed by decimal digits parses. Blanks, hex,
// exponents, a lone sign, empty text and a value one past INT64_MAX all give 0, so 0 is both a
// real zero and the failure result.
TEST(PolicyRequest, DecimalOrZero) {
    struct Case {
        const char* text;
        int64_t value;
    } cases[] = {{"0", 0},     {"1024", 1024}, {"-7", -7}, {"+7", 7},   {"", 0},  {" 7", 0},
                 {"7 ", 0},    {"0x10", 0},    {"1e3", 0}, {"+-1", 0},  {"+", 0}, {"-", 0},
                 {"9223372036854775807", 9223372036854775807LL}, {"9223372036854775808", 0}};
    // The streamed text names the input on failure, since the cases carry no name.
    for (const auto& c : cases) EXPECT_EQ(decimalOrZero(c.text), c.value) << '"' << c.text << '"';
}

using WireFormat = twql::test::PolicyServerTest;

// The connection keeps serving after each reply, and request fields are cleared between requests:
// the middle request gets DUNNO instead of the suspended account's REJECT.
TEST_F(WireFormat, TwoRequestsOnOneConnectionAreAnsweredInOrderWithoutCarryOver) {
    addMailbox("dave", "example.com", "active = false");
    PolicyClient client(port_);
    EXPECT_EQ(client.ask(rcptRequest("dave@example.com", "m1")), "REJECT Account suspended");
    // The second request has no sasl_username: the first one's must not carry over.
    EXPECT_EQ(client.ask({{"request", "smtpd_access_policy"}, {"instance", "m2"}}), "DUNNO");
    EXPECT_EQ(client.ask(rcptRequest("dave@example.com", "m3")), "REJECT Account suspended");
}

// All three requests go out in one write, so the server sees them in one buffer. Each blank line
// must end exactly one request, and replies must come back in order.
TEST_F(WireFormat, RequestsSentTogetherGetTheirRepliesInOrder) {
    addMailbox("dave", "example.com", "active = false");
    PolicyClient client(port_);
    client.send(requestText(rcptRequest("dave@example.com", "a")) + requestText({{"request", "smtpd_access_policy"}}) +
                requestText(rcptRequest("dave@example.com", "b")));
    EXPECT_EQ(client.reply(), "REJECT Account suspended");
    EXPECT_EQ(client.reply(), "DUNNO");
    EXPECT_EQ(client.reply(), "REJECT Account suspended");
}

// The cases share one connection, so each also checks that nothing from the previous case carries
// over. "sasl_username=" empties the value, and "sasl_username " with a trailing blank is a
// different name. Both leave no matching account and give DUNNO, as does a lone blank line.
TEST_F(WireFormat, LineFormsAsPostfixMightSendThem) {
    addMailbox("dave", "example.com", "active = false");
    struct Case {
        const char* name;
        std::string raw;
        std::string action;
    } cases[] = {
        {"CRLF line ends", "request=smtpd_access_policy\r\nsasl_username=dave@example.com\r\n\r\n",
         "REJECT Account suspended"},
        {"later duplicate replaces", "request=smtpd_access_policy\nsasl_username=dave@example.com\nsasl_username=\n\n",
         "DUNNO"},
        {"line starting with = ignored", "request=smtpd_access_policy\nsasl_username=dave@example.com\n=sasl_username=\n\n",
         "REJECT Account suspended"},
        {"line without = ignored", "request=smtpd_access_policy\nsasl_username=dave@example.com\nsasl_username\n\n",
         "REJECT Account suspended"},
        {"name is not trimmed", "request=smtpd_access_policy\nsasl_username =dave@example.com\n\n", "DUNNO"},
        {"empty request", "\n", "DUNNO"},
    };
    // Each raw case ends with its own blank line, which keeps one reply per send and the replies
    // aligned with the cases.
    PolicyClient client(port_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.send(c.raw);
        EXPECT_EQ(client.reply(), c.action);
    }
}

TEST_F(WireFormat, OverLongLineClosesTheConnection) {
    PolicyClient client(port_);
    // A first request is answered, so a later close can be traced to the long line and not to the
    // connection itself.
    EXPECT_EQ(client.ask({{"request", "smtpd_access_policy"}}), "DUNNO");
    client.send("request=smtpd_access_policy\nccert_subject=" + std::string(65 * 1024, 'a') + "\n\n");
    EXPECT_TRUE(client.closedByServer());

    // The longest acceptable line is read as usual.
    PolicyClient other(port_);
    // "ccert_subject=" is 14 bytes, so the line is kMaxLine-1 bytes and fills kMaxLine exactly
    // with its newline, as the next assertion checks.
    std::string line = "ccert_subject=" + std::string(LineReader::kMaxLine - 1 - 14, 'a');
    ASSERT_EQ(line.size() + 1, LineReader::kMaxLine);
    other.send("request=smtpd_access_policy\n" + line + "\n\n");
    EXPECT_EQ(other.reply(), "DUNNO");
}

// The scope closes a client that sent a request without its terminating blank line. A new client
// is still answered, so a half-read request on one connection does not hold up others.
TEST_F(WireFormat, ClientThatLeavesMidRequestDoesNotDisturbOthers) {
    {
        PolicyClient leaving(port_);
        leaving.send("request=smtpd_access_policy\nsasl_username=x@y\n");
    }
    PolicyClient client(port_);
    EXPECT_EQ(client.ask({{"request", "smtpd_access_policy"}}), "DUNNO");
}

}  // namespace
