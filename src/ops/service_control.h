// Operations on the running mail services: status of Postfix and Dovecot, the Postfix
// queue, Dovecot's IMAP/POP3 sessions, start/stop/restart of the managed units and their
// journal excerpts. Each call runs its tool afresh through the process runner; nothing is
// kept. Called by the service and webmail endpoints.
//
// Every value that reaches an argument vector is checked here first (checkQueueId,
// checkKickUsername, isManagedUnit) so that it can only name one message, one user or one
// of our units, never an option, a wild card or "everything".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_text.h"

namespace twql::ops {

inline constexpr std::string_view kUnitPostfix = "postfix";
inline constexpr std::string_view kUnitDovecot = "dovecot";
inline constexpr std::string_view kUnitWebmail = "tarnwell-webmail";

struct PostfixStatus {
    bool Running = false;
    int64_t QueueSize = 0;  // 0 when not running
};

struct QueueRecip {
    std::string Address;
    std::string DelayReason;  // empty when the tool gives none
};

struct QueueMessage {
    std::string QueueName;
    std::string QueueID;
    int64_t ArrivalTime = 0;  // seconds since the epoch
    int64_t MessageSize = 0;  // bytes
    std::string Sender;
    std::vector<QueueRecip> Recipients;
};

struct DovecotStatus {
    bool Running = false;
};

struct Session {
    std::string User;
    std::string Protocol;
    std::string IP;         // the client addresses of the line, separated by one space
    std::string Connected;  // always empty
};

OrderedJson toJson(const PostfixStatus& s);
OrderedJson toJson(const QueueMessage& m);
OrderedJson toJson(const DovecotStatus& s);
OrderedJson toJson(const Session& s);

// Argument checks; each failure is a text fit for a 400 answer.
// A Postfix queue id: letters and digits only (at most 64), and not "ALL", which
// postsuper reads as every message; "-" (ids from standard input) fails too.
Result<void> checkQueueId(std::string_view id);
// A user for `doveadm kick`, which takes a mask: no "*" or "?", no leading "-", no white
// space or control characters.
Result<void> checkKickUsername(std::string_view username);
bool isManagedUnit(std::string_view unit);

// Parsers of the tools' outputs.
// The figure before "Request"/"Requests" of the summary line ("-- 3 Kbytes in 2 Requests.");
// also a plain number as the first field of the last line. Anything else (the empty-queue
// notice) gives 0.
int64_t parseQueueSize(std::string_view mailqOutput);
// One JSON object per line (`postqueue -j`); lines that do not decode are skipped.
std::vector<QueueMessage> parseQueueListing(std::string_view output);
// `doveadm who`: the heading line is skipped; "user # proto (pids) (ips)" columns give
// user, protocol and the addresses inside the last parentheses. A line of three plain
// fields (no parentheses) is read as user, protocol and address.
std::vector<Session> parseDoveadmWho(std::string_view output);

PostfixStatus getPostfixStatus();
std::vector<QueueMessage> ListQueue();
Result<void> FlushQueue();
// Fails with the check's text (code kBadArgument) before anything runs.
Result<void> DeleteQueueMessage(std::string_view queueId);

DovecotStatus getDovecotStatus();
// "doveadm failed: <run error>" on failure.
Result<std::vector<Session>> GetActiveSessions();
// Fails with the check's text (code kBadArgument) before anything runs.
Result<void> KickUser(std::string_view username);

// Code of the errors that refuse an argument before any tool runs.
inline constexpr std::string_view kBadArgument = "bad_argument";

enum class UnitAction { Start, Stop, Restart };
// "start" / "stop" / "restart".
std::string_view actionVerb(UnitAction action);

// `systemctl <action> <unit>`: the confirmation ("postfix restarted") on success; on
// failure the error text is the tool's combined output trimmed (possibly empty).
Result<std::string> controlUnit(UnitAction action, std::string_view unit);

// The `lines` query value as the journal excerpt uses it: 1..2000, anything else 150.
int journalLineCount(bool present, std::string_view text);
// `journalctl -u <unit> -n <lines> --no-pager --output=short-iso`, the output unchanged.
Result<std::string> unitJournal(std::string_view unit, int lines);

// `systemctl is-active <unit>` exit status only; a missing systemctl reads as inactive.
bool unitActive(std::string_view unit);

}  // namespace twql::ops
