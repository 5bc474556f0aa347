// The webmail file's line parser and template writer: defaults, sections, quoting and
// comments, and the round trip read → write → read for awkward values.
#include <gtest/gtest.h>

#include "webmail/webmail_config.h"

using namespace twql::webmail;

namespace {

// Every field is set away from its default, and the two servers differ in each boolean and port,
// so a round trip that drops or swaps a value shows up.
WebmailConfig sample() {
    WebmailConfig c;
    c.Server.ListenAddr = "[::]:8083";
    c.Server.SessionSecret = "0123456789abcdef0123456789abcdef";
    c.Server.CookieSecure = true;
    c.AllowCustomServer = true;
    c.MailServers.push_back({"Main", "mail.example.org", 993, true, false, "mail.example.org", 587, true});
    c.MailServers.push_back({"Other", "imap.example.net", 143, false, true, "smtp.example.net", 25, false});
    return c;
}

// Compares the JSON text of each config, so every field that toJson writes counts, and a mismatch
// prints both texts.
void expectSame(const WebmailConfig& a, const WebmailConfig& b) {
    EXPECT_EQ(twql::jsonText(toJson(a)), twql::jsonText(toJson(b)));
}

}  // namespace

TEST(WebmailParse, DefaultsFillWhatTheFileLeavesOut) {
    auto c = parseWebmailConfig("allow_custom_server: true\n");
    EXPECT_EQ(c.Server.ListenAddr, ":8083");
    EXPECT_EQ(c.Server.SessionSecret, kSessionSecretPlaceholder);
    EXPECT_EQ(kSessionSecretPlaceholder.size(), 36u);
    EXPECT_FALSE(c.Server.CookieSecure);
    EXPECT_TRUE(c.AllowCustomServer);
    EXPECT_TRUE(c.MailServers.empty());
    // With no servers listed, the JSON field is null rather than an empty array.
    EXPECT_TRUE(toJson(c)["mail_servers"].is_null());
}

TEST(WebmailParse, QuotesAndCommentsInTheServerSection) {
    struct Case {
        const char* line;
        const char* want;
    } cases[] = {
        {"  listen_addr: \":9000\" # comment", ":9000"},
        {"  listen_addr: :9000 # comment", ":9000"},
        {"  listen_addr: '[::]:8083'", "[::]:8083"},
        {"  listen_addr: \"a\\\"b\\\\c\"", "a\"b\\c"},
        {"  listen_addr: \"tab\\there\\u00e9\\x21\"", "tab\there\u00e9!"},
        {"  listen_addr: :9000#not-a-comment", ":9000#not-a-comment"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseWebmailConfig(std::string("server:\n") + c.line + "\n").Server.ListenAddr, c.want) << c.line;
}

TEST(WebmailParse, PlainValuesWithTrailingComments) {
    // Trailing comments are stripped from unquoted booleans and numbers, and the last two lines
    // test exact spellings: a quoted "true" and a capitalised True are not accepted.
    auto c = parseWebmailConfig(
        "server:\n  cookie_secure: true # behind TLS\n"
        "allow_insecure_plaintext: true   # lab only\n"
        "mail_servers:\n  - name: x\n    imap_port: 993 # IMAPS\n    imap_tls: true # yes\n"
        "    smtp_starttls: \"true\"\n    smtp_port: True\n");
    EXPECT_TRUE(c.Server.CookieSecure);
    EXPECT_TRUE(c.AllowInsecurePlaintext);
    ASSERT_EQ(c.MailServers.size(), 1u);
    EXPECT_EQ(c.MailServers[0].IMAPPort, 993);
    EXPECT_TRUE(c.MailServers[0].IMAPTLS);
    EXPECT_FALSE(c.MailServers[0].SMTPStartTLS);  // booleans compare exactly: quoted is false
    // True is not a number, so the port keeps its zero value.
    EXPECT_EQ(c.MailServers[0].SMTPPort, 0);
}

TEST(WebmailParse, ListItemsAndATopLevelKeyBetweenThem) {
    // CRLF line ends are accepted; the indented imap_host after the top-level allow_custom_server
    // no longer belongs to server B, so B's host stays empty.
    auto c = parseWebmailConfig(
        "# comment\r\nmail_servers:\r\n  - name: \"A\"\r\n    imap_host: a.example\r\n  - name: B\r\n"
        "    smtp_port: 25\r\nallow_custom_server: true\r\n    imap_host: ignored.example\r\n");
    ASSERT_EQ(c.MailServers.size(), 2u);
    EXPECT_EQ(c.MailServers[0].Name, "A");
    EXPECT_EQ(c.MailServers[0].IMAPHost, "a.example");
    EXPECT_EQ(c.MailServers[1].Name, "B");
    EXPECT_EQ(c.MailServers[1].SMTPPort, 25);
    EXPECT_EQ(c.MailServers[1].IMAPHost, "");
    EXPECT_TRUE(c.AllowCustomServer);
}

TEST(WebmailWrite, TemplateIsExact) {
    WebmailConfig c;
    c.Server.SessionSecret = "s";
    // The template is pinned byte for byte: the header comment, blank lines between blocks,
    // strings always double-quoted, booleans and numbers bare, and a bare mail_servers: key with
    // no items.
    EXPECT_EQ(marshalWebmailConfig(c),
              "# WebMail Configuration\n\nserver:\n  listen_addr: \":8083\"\n  session_secret: \"s\"\n"
              "  cookie_secure: false\n\nallow_custom_server: false\nallow_insecure_plaintext: false\n\n"
              "mail_servers:\n");
    c.MailServers.push_back({"N", "i", 993, true, false, "s", 587, true});
    // Each server item writes its eight fields in a fixed order below its '- name:' line.
    EXPECT_TRUE(marshalWebmailConfig(c).ends_with(
        "mail_servers:\n  - name: \"N\"\n    imap_host: \"i\"\n    imap_port: 993\n    imap_tls: true\n"
        "    tls_skip_verify: false\n    smtp_host: \"s\"\n    smtp_port: 587\n    smtp_starttls: true\n"));
}

TEST(WebmailWrite, ReadWriteReadKeepsEveryValue) {
    auto c = sample();
    expectSame(parseWebmailConfig(marshalWebmailConfig(c)), c);
    // Quotes, backslashes, '#', control and non-ASCII characters survive too.
    c.Server.ListenAddr = "a\\b\\\\c";
    c.Server.SessionSecret = "q\"uo\"te # not a comment";
    c.MailServers[0].Name = "tab\there\nnew line \x01 \u00e9 'single'";
    c.MailServers[1].IMAPHost = "\\\"";
    // Parsing a written copy and then writing and parsing it again checks that the escaping is
    // stable, not just right once.
    auto once = parseWebmailConfig(marshalWebmailConfig(c));
    expectSame(once, c);
    expectSame(parseWebmailConfig(marshalWebmailConfig(once)), c);
}

TEST(WebmailBind, ZeroValuesAndTypeErrors) {
    // Binding JSON leaves absent keys at the struct's zero values, unlike the line parser's
    // defaults, so an empty object gives an empty listen_addr and secret.
    auto empty = bindWebmailConfig("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Server.ListenAddr, "");
    EXPECT_EQ(empty->Server.SessionSecret, "");
    auto full = bindWebmailConfig(twql::jsonText(toJson(sample())));
    ASSERT_TRUE(full);
    expectSame(*full, sample());
    // A top level that is not an object, or a field of the wrong JSON type at any depth, makes
    // binding fail; a port given as a string is not converted.
    EXPECT_FALSE(bindWebmailConfig("[]"));
    EXPECT_FALSE(bindWebmailConfig(R"({"server": 1})"));
    EXPECT_FALSE(bindWebmailConfig(R"({"server": {"cookie_secure": "yes"}})"));
    EXPECT_FALSE(bindWebmailConfig(R"({"mail_servers": [{"imap_port": "993"}]})"));
    EXPECT_FALSE(bindWebmailConfig(R"({"allow_custom_server": 1})"));
}
