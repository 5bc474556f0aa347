// Mail statistics for the dashboard: authenticated submissions and local deliveries of the
// last hour and the last 24 hours, counted from the mail facility's journal. The journal of
// a busy server is large, so it is read as a stream, in large pieces, never held whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "core/time_format.h"

namespace twql::ops {

struct MailStats {
    int64_t Sent1h = 0;
    int64_t Sent24h = 0;
    int64_t Recv1h = 0;
    int64_t Recv24h = 0;
};

// {"recv_1h","recv_24h","sent_1h","sent_24h"}
Json toJson(const MailStats& s);

// Seconds since the epoch of a journal line's short-iso time stamp
// ("2025-01-31T09:30:00+01:00", or "+0100" as Debian 12 writes it); nothing when the line
// does not begin with one.
std::optional<int64_t> journalLineTime(std::string_view line);

// Counts lines one at a time. A sent message is a submission (port 587 or 465) logged with
// its SASL method; a received one is a local delivery (LMTP or virtual) with status=sent.
// Lines later than the cut-off (strictly) count for the last hour as well.
class MailStatsCounter {
public:
    explicit MailStatsCounter(int64_t cutoffEpochSeconds) : cutoff_(cutoffEpochSeconds) {}
    void add(std::string_view line);
    // The same count over many lines separated by LF: only lines holding one of the markers
    // are looked at, found by scanning the whole text.
    void addLines(std::string_view text);
    const MailStats& totals() const { return totals_; }

private:
    int64_t cutoff_;
    MailStats totals_;
};

// The `--since` value: local time 24 hours before `now`, "2025-01-31 09:30:00".
std::string journalSinceText(SystemTime now);

// Runs `journalctl SYSLOG_FACILITY=2 --since <24 h ago> --no-pager --output=short-iso` and
// counts its lines as they arrive, a read at a time; all zero when the run fails.
MailStats getMailStats(SystemTime now);

}  // namespace twql::ops
