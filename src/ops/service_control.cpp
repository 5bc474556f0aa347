/*
 * Runs the mail tools (systemctl, mailq, postqueue, postsuper, doveadm, journalctl) through
 * runTool and runOutput, parses their text into the header's structs, and renders those with
 * toJson for the endpoints. The parsers take plain strings, so they work without a process. Every
 * caller value bound for an argument vector passes checkQueueId, checkKickUsername or
 * isManagedUnit first, and a refusal returns before any tool runs. Nothing is kept between calls.
 */
#include "ops/service_control.h"

#include <cctype>
#include <charconv>
#include <optional>

#include "core/process.h"
#include "core/strings.h"

namespace twql::ops {

namespace {

constexpr size_t kMaxQueueIdLength = 64;
constexpr int kDefaultJournalLines = 150;
constexpr int kMaxJournalLines = 2000;

// ASCII only, unlike std::isalnum, whose answer can vary with the locale.
bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Splits on runs of std::isspace white space and drops empty pieces: "  a  b " gives {"a", "b"}.
// The views point into line, which must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Whole-string signed decimal: one leading '+' is dropped, then from_chars must use every
// remaining character. "+12" gives 12; "12x" and "" give nothing, and so does "+", which is empty
// once the prefix goes.
std::optional<int64_t> decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::string stringMember(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t integerMember(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<int64_t>() : 0;
}

std::optional<QueueMessage> decodeQueueLine(std::string_view line) {
    // With exceptions off, malformed text parses to a discarded value rather than throwing;
    // is_object rejects it along with valid JSON that is not an object.
    Json object = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) return std::nullopt;
    QueueMessage m;
    m.QueueName = stringMember(object, "queue_name");
    m.QueueID = stringMember(object, "queue_id");
    m.ArrivalTime = integerMember(object, "arrival_time");
    m.MessageSize = integerMember(object, "message_size");
    m.Sender = stringMember(object, "sender");
    // Recipient entries that are not objects are skipped; missing members of any entry read as
    // empty text or 0.
    if (auto it = object.find("recipients"); it != object.end() && it->is_array()) {
        for (const Json& r : *it) {
            if (!r.is_object()) continue;
            m.Recipients.push_back({stringMember(r, "address"), stringMember(r, "delay_reason")});
        }
    }
    return m;
}

std::string trimmedCopy(std::string_view text) { return std::string(trimSpace(text)); }

}  // namespace

OrderedJson toJson(const PostfixStatus& s) {
    OrderedJson j;
    j["running"] = s.Running;
    j["queue_size"] = s.QueueSize;
    return j;
}

OrderedJson toJson(const QueueMessage& m) {
    OrderedJson recipients = OrderedJson::array();
    for (const auto& r : m.Recipients) {
        OrderedJson rj;
        rj["address"] = r.Address;
        rj["delay_reason"] = r.DelayReason;
        recipients.push_back(std::move(rj));
    }
    OrderedJson j;
    j["queue_name"] = m.QueueName;
    j["queue_id"] = m.QueueID;
    j["arrival_time"] = m.ArrivalTime;
    j["message_size"] = m.MessageSize;
    j["sender"] = m.Sender;
    j["recipients"] = std::move(recipients);
    return j;
}

OrderedJson toJson(const DovecotStatus& s) {
    OrderedJson j;
    j["running"] = s.Running;
    return j;
}

OrderedJson toJson(const Session& s) {
    OrderedJson j;
    j["user"] = s.User;
    j["protocol"] = s.Protocol;
    j["ip"] = s.IP;
    j["connected"] = s.Connected;
    return j;
}

Result<void> checkQueueId(std::string_view id) {
    // Empty or over 64 characters fails at once; any byte other than an ASCII letter or digit then
    // clears alnum, which also refuses "-". "ALL" passes the character test, hence its own
    // comparison.
    bool alnum = !id.empty() && id.size() <= kMaxQueueIdLength;
    for (char c : id) alnum = alnum && isAsciiAlnum(c);
    if (!alnum || id == "ALL") return fail("message_id must be a Postfix queue id (letters and digits)",
                                           std::string(kBadArgument));
    return {};
}

Result<void> checkKickUsername(std::string_view username) {
    bool ok = !username.empty() && username.front() != '-';
    // Bytes are unsigned: c > 0x20 shuts out space and every control byte below it, 0x7f is DEL,
    // and bytes from 0x80 up pass.
    for (unsigned char c : username)
        ok = ok && c != '*' && c != '?' && c > 0x20 && c != 0x7f;
    if (!ok)
        return fail("username must not contain *, ?, white space or control characters, nor begin with -",
                    std::string(kBadArgument));
    return {};
}

bool isManagedUnit(std::string_view unit) {
    return unit == kUnitPostfix || unit == kUnitDovecot || unit == kUnitWebmail;
}

int64_t parseQueueSize(std::string_view mailqOutput) {
    std::string_view text = mailqOutput;
    // One trailing newline is dropped so rfind lands on the last real line. For "... -- 3 Kbytes
    // in 2 Requests." that line's fields are "--", "3", "Kbytes", "in", "2", "Requests."; "--" is
    // not a number, so the loop stops at "Requests." and returns the 2 before it.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    size_t nl = text.rfind('\n');
    std::string_view last = nl == std::string_view::npos ? text : text.substr(nl + 1);
    auto words = fields(last);
    if (words.empty()) return 0;
    if (auto n = decimal(words.front())) return *n;
    // "-- 3 Kbytes in 2 Requests." / "-- 1 Kbytes in 1 Request."
    for (size_t i = 1; i < words.size(); ++i) {
        if (startsWith(words[i], "Request"))
            if (auto n = decimal(words[i - 1])) return *n;
    }
    return 0;
}

std::vector<QueueMessage> parseQueueListing(std::string_view output) {
    std::vector<QueueMessage> messages;
    // Lines are trimmed first; blank lines and lines that do not decode are dropped without error,
    // so the good entries of a partly garbled listing survive.
    for (const std::string& raw : splitLines(output)) {
        std::string_view line = trimSpace(raw);
        if (line.empty()) continue;
        if (auto m = decodeQueueLine(line)) messages.push_back(std::move(*m));
    }
    return messages;
}

std::vector<Session> parseDoveadmWho(std::string_view output) {
    std::vector<Session> sessions;
    for (const std::string& line : splitLines(output)) {
        auto words = fields(line);
        if (words.empty()) continue;
        // The first '(' ends the user, count and protocol columns; the last '(' opens the address
        // group.
        size_t paren = line.find('(');
        if (paren == std::string::npos) {
            // Three plain columns: user, protocol, address.
            if (words.size() < 3) continue;
            sessions.push_back({std::string(words[0]), std::string(words[1]), std::string(words[2]), {}});
            continue;
        }
        auto lead = fields(std::string_view(line).substr(0, paren));
        if (lead.size() < 2 || lead[0] == "username") continue;  // the heading names its columns
        // "user # proto (pids) (ips)": the connection count sits between user and protocol.
        std::string_view proto = lead.size() >= 3 && decimal(lead[1]) ? lead[2] : lead[1];
        // open equals paren when the line has one group; close is searched from open, so an
        // earlier ')' is not taken.
        size_t open = line.rfind('(');
        size_t close = line.find(')', open);
        if (open == paren || close == std::string::npos) continue;  // pids without addresses
        auto addresses = fields(std::string_view(line).substr(open + 1, close - open - 1));
        std::string ip;
        for (auto a : addresses) ip += (ip.empty() ? "" : " ") + std::string(a);
        sessions.push_back({std::string(lead[0]), std::string(proto), std::move(ip), {}});
    }
    return sessions;
}

bool unitActive(std::string_view unit) {
    RunOptions options;
    options.argv = {"systemctl", "is-active", std::string(unit)};
    options.output = OutputMode::StdoutOnly;
    return runTool(options).has_value();
}

PostfixStatus getPostfixStatus() {
    PostfixStatus status;
    // mailq runs only when the unit is active; if mailq fails, Running stays true with QueueSize
    // 0.
    if (!unitActive(kUnitPostfix)) return status;
    status.Running = true;
    if (auto out = runOutput({"mailq"}, OutputMode::StdoutOnly)) status.QueueSize = parseQueueSize(*out);
    return status;
}

std::vector<QueueMessage> ListQueue() {
    RunOptions options;
    options.argv = {"postqueue", "-j"};
    options.output = OutputMode::StdoutOnly;
    auto ran = runTool(options);
    // A failure that still printed the listing keeps it; without output, the queue is empty.
    return parseQueueListing(ran ? ran->output : ran.error().output);
}

Result<void> FlushQueue() {
    auto ran = runOutput({"postqueue", "-f"}, OutputMode::StdoutOnly);
    if (!ran) return std::unexpected(ran.error());
    return {};
}

Result<void> DeleteQueueMessage(std::string_view queueId) {
    if (auto ok = checkQueueId(queueId); !ok) return ok;
    auto ran = runOutput({"postsuper", "-d", std::string(queueId)}, OutputMode::StdoutOnly);
    if (!ran) return std::unexpected(ran.error());
    return {};
}

DovecotStatus getDovecotStatus() { return {unitActive(kUnitDovecot)}; }

Result<std::vector<Session>> GetActiveSessions() {
    auto out = runOutput({"doveadm", "who"}, OutputMode::StdoutOnly);
    if (!out) return failWrapped("doveadm failed", out.error());
    return parseDoveadmWho(*out);
}

Result<void> KickUser(std::string_view username) {
    if (auto ok = checkKickUsername(username); !ok) return ok;
    auto ran = runOutput({"doveadm", "kick", std::string(username)}, OutputMode::StdoutOnly);
    if (!ran) return std::unexpected(ran.error());
    return {};
}

std::string_view actionVerb(UnitAction action) {
    switch (action) {
        case UnitAction::Start:
            return "start";
        case UnitAction::Stop:
            return "stop";
        case UnitAction::Restart:
            return "restart";
    }
    // Reached only for a value outside the three enumerators; it then yields an empty verb.
    return "";
}

Result<std::string> controlUnit(UnitAction action, std::string_view unit) {
    if (!isManagedUnit(unit)) return fail("unknown unit", std::string(kBadArgument));
    RunOptions options;
    options.argv = {"systemctl", std::string(actionVerb(action)), std::string(unit)};
    // Combined output, so the failure text can carry what systemctl printed on stderr.
    options.output = OutputMode::Combined;
    auto ran = runTool(options);
    if (!ran) return fail(trimmedCopy(ran.error().output));
    // Indexed by the enumerator's value (Start 0, Stop 1, Restart 2), so it must follow the enum's
    // order: Restart on "postfix" gives "postfix restarted".
    static constexpr std::string_view kPast[] = {"started", "stopped", "restarted"};
    return fmt::format("{} {}", unit, kPast[static_cast<int>(action)]);
}

int journalLineCount(bool present, std::string_view text) {
    if (!present) return kDefaultJournalLines;
    auto n = decimal(text);
    // "+20" gives 20, while "0", "2001", "-5" and "ten" all fall back to 150.
    if (!n || *n < 1 || *n > kMaxJournalLines) return kDefaultJournalLines;
    return static_cast<int>(*n);
}

Result<std::string> unitJournal(std::string_view unit, int lines) {
    if (!isManagedUnit(unit)) return fail("unknown unit", std::string(kBadArgument));
    return runOutput({"journalctl", "-u", std::string(unit), "-n", std::to_string(lines), "--no-pager",
                      "--output=short-iso"},
                     OutputMode::StdoutOnly);
}

}  // namespace twql::ops
