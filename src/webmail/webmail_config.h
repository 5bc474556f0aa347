// The companion webmail service's configuration, /etc/tarnwell-webmail/config.yaml: read
// with a small line parser that understands only the keys below (no YAML library) and
// written whole from a fixed template. Strings are written double-quoted with backslash
// escapes, and the parser undoes them, so read → write → read keeps every value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json_text.h"

namespace twql::webmail {

// The secret a fresh file carries until the administrator sets one; never written by a
// save (a random secret takes its place).
inline constexpr std::string_view kSessionSecretPlaceholder = "CHANGE-ME-to-a-random-32-char-string";

struct WebmailMailServer {
    std::string Name;
    std::string IMAPHost;
    int64_t IMAPPort = 0;
    bool IMAPTLS = false;
    bool TLSSkipVerify = false;
    std::string SMTPHost;
    int64_t SMTPPort = 0;
    bool SMTPStartTLS = false;
};

struct WebmailServerConfig {
    std::string ListenAddr = ":8083";
    std::string SessionSecret = std::string(kSessionSecretPlaceholder);
    bool CookieSecure = false;
};

struct WebmailConfig {
    WebmailServerConfig Server;
    bool AllowCustomServer = false;
    bool AllowInsecurePlaintext = false;
    std::vector<WebmailMailServer> MailServers;  // JSON null when empty
};

// The JSON form; the caller blanks the secret before answering.
OrderedJson toJson(const WebmailConfig& c);
// Binds a request body: every field optional, absent ones take the zero value (empty
// text, false, 0 — not the file defaults). Fails with a message naming the field.
Result<WebmailConfig> bindWebmailConfig(std::string_view body);

// Line routines of the parser.
std::pair<std::string, std::string> wmKV(std::string_view line);
// A double-quoted value with its escapes undone, a single-quoted value as it stands, or a
// plain value without a trailing " #" comment.
std::string wmUnquote(std::string_view value);
// A plain (boolean or number) value without a trailing " #" comment.
std::string wmPlain(std::string_view value);
void applyMailServerField(WebmailMailServer& server, std::string_view line);

// Never fails: lines it does not understand are skipped, defaults fill the gaps.
WebmailConfig parseWebmailConfig(std::string_view text);
std::string marshalWebmailConfig(const WebmailConfig& c);

}  // namespace twql::webmail
