/*
 * Reads and writes the webmail configuration text and binds it from JSON. parseWebmailConfig walks
 * the text line by line: unindented lines go through topLevel, which picks the current Section,
 * and indented lines feed serverField or applyMailServerField. A mail server being filled is held
 * in `pending` and appended when the next "- " item starts, when "mail_servers:" appears again, or
 * at the end of the text. wmKV, wmUnquote and wmPlain split and clean values. marshalWebmailConfig
 * writes a fixed template, and toJson with bindWebmailConfig give the JSON form through the
 * http::JsonBody binder.
 */
#include "webmail/webmail_config.h"

#include <charconv>
#include <optional>

#include "core/log_text.h"
#include "core/percent_encoding.h"
#include "core/strings.h"
#include "http/json_body.h"

namespace twql::webmail {

namespace {

// A line longer than this stops parsing altogether: it and every later line are dropped.
constexpr size_t kMaxLineLength = 64 * 1024;

enum class Section { None, Server, MailServers };

// Only the exact word counts, so "True" or "yes" read as false.
bool isTrue(std::string_view value) { return wmPlain(value) == "true"; }

// Any failure yields 0: "+993" gives 993, while "8080abc" leaves `end` short and
// "99999999999999999999" overflows, and both give 0.
int64_t plainInteger(std::string_view value) {
    std::string text = wmPlain(value);
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
    return n;
}

// The end-of-line comment of a plain value: a space followed by "#".
std::string_view withoutComment(std::string_view value) {
    // Only a '#' preceded by a blank starts a comment, so "a#b" is kept whole; a space form
    // anywhere is found before a tab form.
    size_t hash = value.find(" #");
    if (hash == std::string_view::npos) hash = value.find("\t#");
    // Trimming happens only when a comment was cut; otherwise the value is returned as it came.
    return hash == std::string_view::npos ? value : trimSpace(value.substr(0, hash));
}

// Standard UTF-8 byte layout. For example, U+00E9 becomes 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The text of a double-quoted value starting at value[0] == '"', escapes undone; stops at
// the closing quote (the rest of the line is ignored) or at the end of the value.
std::string unescapeDoubleQuoted(std::string_view value) {
    std::string out;
    for (size_t i = 1; i < value.size(); ++i) {
        char c = value[i];
        if (c == '"') break;
        // A backslash that is the last character is kept literally.
        if (c != '\\' || i + 1 >= value.size()) {
            out += c;
            continue;
        }
        char e = value[++i];
        switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'v': out += '\v'; break;
            case '0': out += '\0'; break;
            case 'x':
            case 'u':
            case 'U': {
                size_t width = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                uint32_t cp = 0;
                // The width digits must lie at i+1..i+width, so i + width must be a valid index;
                // "\x4" at the end of the value fails this test.
                bool ok = i + width < value.size();
                for (size_t k = 1; ok && k <= width; ++k) {
                    int h = hexValue(value[i + k]);
                    ok = h >= 0;
                    cp = cp * 16 + static_cast<uint32_t>(h);
                }
                // On a short or non-hex sequence the backslash and letter are written, and the
                // loop goes on at the next character, so the digits come out as plain text.
                if (!ok) {
                    out += '\\';
                    out += e;
                    break;
                }
                i += width;
                if (e == 'x')
                    out += static_cast<char>(cp);
                else
                    appendUtf8(out, cp);
                break;
            }
            default:  // \" \\ and anything unknown: the character itself
                out += e;
        }
    }
    return out;
}

// Handles unindented lines. Any key other than the two section headers returns None, so indented
// lines after it are ignored until another header.
Section topLevel(std::string_view trimmed, WebmailConfig& cfg, std::optional<WebmailMailServer>& pending) {
    if (startsWith(trimmed, "server:")) return Section::Server;
    if (startsWith(trimmed, "mail_servers:")) {
        // A repeated "mail_servers:" flushes the pending entry, so its fields are not mixed into
        // the next list's items.
        if (pending) cfg.MailServers.push_back(std::move(*pending));
        pending.reset();
        return Section::MailServers;
    }
    auto [key, value] = wmKV(trimmed);
    // Unknown top-level keys are ignored; a repeated key overwrites the earlier value.
    if (key == "allow_custom_server") cfg.AllowCustomServer = isTrue(value);
    if (key == "allow_insecure_plaintext") cfg.AllowInsecurePlaintext = isTrue(value);
    // A server started before this line stays pending and is appended at the end.
    return Section::None;
}

// Unknown keys are ignored, and the last occurrence of a key wins.
void serverField(std::string_view trimmed, WebmailServerConfig& server) {
    auto [key, value] = wmKV(trimmed);
    if (key == "listen_addr") server.ListenAddr = wmUnquote(value);
    if (key == "session_secret") server.SessionSecret = wmUnquote(value);
    if (key == "cookie_secure") server.CookieSecure = isTrue(value);
}

// Binding helpers: a nested object goes through the same request binder as the body.
Result<void> bindServer(const Json& j, WebmailServerConfig& s) {
    // The object is dumped back to text so that it is checked by the same rules as a request body.
    auto body = http::JsonBody::parse(j.dump());
    if (!body) return fail("field \"server\" must be an object");
    body->string("listen_addr", s.ListenAddr);
    body->string("session_secret", s.SessionSecret);
    body->boolean("cookie_secure", s.CookieSecure);
    // A wrongly typed field fails the whole bind, with the binder's message prefixed by "server:
    // ".
    if (!body->ok()) return fail("server: " + body->error());
    return {};
}

Result<WebmailMailServer> bindMailServer(const Json& j) {
    WebmailMailServer m;
    auto body = http::JsonBody::parse(j.dump());
    if (!body) return fail("field \"mail_servers\" must be an array of objects");
    body->string("name", m.Name);
    body->string("imap_host", m.IMAPHost);
    body->int64("imap_port", m.IMAPPort);
    body->boolean("imap_tls", m.IMAPTLS);
    body->boolean("tls_skip_verify", m.TLSSkipVerify);
    body->string("smtp_host", m.SMTPHost);
    body->int64("smtp_port", m.SMTPPort);
    body->boolean("smtp_starttls", m.SMTPStartTLS);
    if (!body->ok()) return fail("mail_servers: " + body->error());
    return m;
}

}  // namespace

// Splits at the first colon, so values may hold colons: "listen_addr: :8083" gives ("listen_addr",
// ":8083"). A line without a colon becomes the key, with an empty value.
std::pair<std::string, std::string> wmKV(std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {std::string(trimSpace(line)), {}};
    return {std::string(trimSpace(line.substr(0, colon))), std::string(trimSpace(line.substr(colon + 1)))};
}

std::string wmUnquote(std::string_view value) {
    value = trimSpace(value);
    // At least two characters are needed: a lone '"' is handled as a plain value. An unclosed
    // double quote is read to the end of the value.
    if (value.size() >= 2 && value.front() == '"') return unescapeDoubleQuoted(value);
    // Single quotes undo no escapes; without a closing quote the text falls through to plain
    // handling, with the quote kept.
    if (value.size() >= 2 && value.front() == '\'') {
        size_t close = value.find('\'', 1);
        if (close != std::string_view::npos) return std::string(value.substr(1, close - 1));
    }
    return std::string(withoutComment(value));
}

std::string wmPlain(std::string_view value) { return std::string(withoutComment(trimSpace(value))); }

// Unknown keys are ignored; a port that fails to parse becomes 0 through plainInteger.
void applyMailServerField(WebmailMailServer& server, std::string_view line) {
    auto [key, value] = wmKV(line);
    if (key == "name") server.Name = wmUnquote(value);
    else if (key == "imap_host") server.IMAPHost = wmUnquote(value);
    else if (key == "smtp_host") server.SMTPHost = wmUnquote(value);
    else if (key == "imap_port") server.IMAPPort = plainInteger(value);
    else if (key == "smtp_port") server.SMTPPort = plainInteger(value);
    else if (key == "imap_tls") server.IMAPTLS = isTrue(value);
    else if (key == "tls_skip_verify") server.TLSSkipVerify = isTrue(value);
    else if (key == "smtp_starttls") server.SMTPStartTLS = isTrue(value);
}

WebmailConfig parseWebmailConfig(std::string_view text) {
    WebmailConfig cfg;
    Section section = Section::None;
    std::optional<WebmailMailServer> pending;
    size_t start = 0;
    // Each pass takes one line; a final line with no newline is still read.
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view raw = text.substr(start, end - start);
        start = nl == std::string_view::npos ? text.size() : nl + 1;
        if (raw.size() > kMaxLineLength) break;
        // Drops a CR so that CRLF files parse the same as LF files.
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        std::string_view line = trimSpace(raw);
        if (line.empty() || line.front() == '#') continue;

        // Indentation is judged on the untrimmed line. An unindented line always goes to topLevel
        // and so can end a section; an unindented "- name: x" returns None and ends the list.
        if (raw.front() != ' ' && raw.front() != '\t') {
            section = topLevel(line, cfg, pending);
        } else if (section == Section::Server) {
            serverField(line, cfg.Server);
        } else if (section == Section::MailServers) {
            // The rest of a "- " line is the entry's first field, as in "  - name: \"a\"".
            if (startsWith(line, "- ")) {
                if (pending) cfg.MailServers.push_back(std::move(*pending));
                pending.emplace();
                applyMailServerField(*pending, line.substr(2));
            } else if (pending) {
                applyMailServerField(*pending, line);
            }
        }
    }
    // Appends the entry still being filled when the text ends.
    if (pending) cfg.MailServers.push_back(std::move(*pending));
    return cfg;
}

// Only known fields are written, in a fixed order, so comments and unknown lines from the old file
// are lost. Booleans are written as true/false and ports as plain integers, the forms that isTrue
// and plainInteger read back.
std::string marshalWebmailConfig(const WebmailConfig& c) {
    auto boolText = [](bool b) { return b ? "true" : "false"; };
    std::string out = "# WebMail Configuration\n\nserver:\n";
    out += "  listen_addr: " + quotedForLog(c.Server.ListenAddr) + "\n";
    out += "  session_secret: " + quotedForLog(c.Server.SessionSecret) + "\n";
    out += fmt::format("  cookie_secure: {}\n\n", boolText(c.Server.CookieSecure));
    out += fmt::format("allow_custom_server: {}\n", boolText(c.AllowCustomServer));
    out += fmt::format("allow_insecure_plaintext: {}\n\nmail_servers:\n", boolText(c.AllowInsecurePlaintext));
    for (const auto& s : c.MailServers) {
        out += "  - name: " + quotedForLog(s.Name) + "\n";
        out += "    imap_host: " + quotedForLog(s.IMAPHost) + "\n";
        out += fmt::format("    imap_port: {}\n", s.IMAPPort);
        out += fmt::format("    imap_tls: {}\n", boolText(s.IMAPTLS));
        out += fmt::format("    tls_skip_verify: {}\n", boolText(s.TLSSkipVerify));
        out += "    smtp_host: " + quotedForLog(s.SMTPHost) + "\n";
        out += fmt::format("    smtp_port: {}\n", s.SMTPPort);
        out += fmt::format("    smtp_starttls: {}\n", boolText(s.SMTPStartTLS));
    }
    return out;
}

OrderedJson toJson(const WebmailConfig& c) {
    OrderedJson server;
    server["listen_addr"] = c.Server.ListenAddr;
    server["session_secret"] = c.Server.SessionSecret;
    server["cookie_secure"] = c.Server.CookieSecure;
    // Starts as JSON null; push_back on a null value turns it into an array, so an empty list
    // stays null.
    OrderedJson servers = nullptr;
    for (const auto& s : c.MailServers) {
        OrderedJson m;
        m["name"] = s.Name;
        m["imap_host"] = s.IMAPHost;
        m["imap_port"] = s.IMAPPort;
        m["imap_tls"] = s.IMAPTLS;
        m["tls_skip_verify"] = s.TLSSkipVerify;
        m["smtp_host"] = s.SMTPHost;
        m["smtp_port"] = s.SMTPPort;
        m["smtp_starttls"] = s.SMTPStartTLS;
        servers.push_back(std::move(m));
    }
    OrderedJson j;
    j["server"] = std::move(server);
    j["allow_custom_server"] = c.AllowCustomServer;
    j["allow_insecure_plaintext"] = c.AllowInsecurePlaintext;
    j["mail_servers"] = std::move(servers);
    return j;
}

Result<WebmailConfig> bindWebmailConfig(std::string_view text) {
    auto body = http::JsonBody::parse(text);
    if (!body) return std::unexpected(body.error());
    WebmailConfig cfg;
    // Server fields are emptied first, so an absent "server" gives an empty address and secret
    // rather than ":8083" and the placeholder. saveWebmailConfig treats an empty secret as "keep
    // the current one".
    cfg.Server = WebmailServerConfig{"", "", false};
    body->boolean("allow_custom_server", cfg.AllowCustomServer);
    body->boolean("allow_insecure_plaintext", cfg.AllowInsecurePlaintext);
    // Top-level booleans are checked before the nested objects, so their type errors are reported
    // first.
    if (!body->ok()) return fail(body->error());
    const Json& root = body->raw();
    // A null "server" is treated as absent.
    if (auto it = root.find("server"); it != root.end() && !it->is_null()) {
        if (!it->is_object()) return fail("field \"server\" must be an object");
        if (auto bound = bindServer(*it, cfg.Server); !bound) return std::unexpected(bound.error());
    }
    if (auto it = root.find("mail_servers"); it != root.end() && !it->is_null()) {
        if (!it->is_array()) return fail("field \"mail_servers\" must be an array of objects");
        // Entries are kept in array order, and the first non-object or failing entry fails the
        // whole bind.
        for (const Json& entry : *it) {
            if (!entry.is_object()) return fail("field \"mail_servers\" must be an array of objects");
            auto server = bindMailServer(entry);
            if (!server) return std::unexpected(server.error());
            cfg.MailServers.push_back(std::move(*server));
        }
    }
    return cfg;
}

}  // namespace twql::webmail
