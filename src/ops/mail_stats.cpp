/*
 * Counts sent and received mail from journal text. getMailStats streams journalctl's output into a
 * MailStatsCounter. Its addLines finds candidate lines by their markers and hands each one to add,
 * which classifies the line and reads its time stamp with journalLineTime. The counter's only
 * state is the cut-off and the running totals, so one counter serves one run.
 */
#include "ops/mail_stats.h"

#include <string.h>
#include <time.h>

#include <algorithm>
#include <cstring>

#include "core/process.h"

namespace twql::ops {

namespace {

// Lines shorter than this are dropped before any matching or time parsing.
constexpr size_t kMinLineLength = 25;

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counting the year from March puts the leap day last, so the day of the year needs no leap
    // test; 1970-01-01 gives 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads n ASCII digits starting at pos; the caller must keep pos + n within s.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

bool contains(std::string_view line, std::string_view marker) { return line.find(marker) != std::string_view::npos; }

}  // namespace

Json toJson(const MailStats& s) {
    Json j;
    j["sent_1h"] = s.Sent1h;
    j["sent_24h"] = s.Sent24h;
    j["recv_1h"] = s.Recv1h;
    j["recv_24h"] = s.Recv24h;
    return j;
}

std::optional<int64_t> journalLineTime(std::string_view line) {
    // 2025-01-31T09:30:00+01:00 or 2025-01-31T09:30:00+0100
    if (line.size() < 24) return std::nullopt;
    int year, month, day, hour, minute, second, offH, offM;
    if (!digits(line, 0, 4, year) || line[4] != '-' || !digits(line, 5, 2, month) || line[7] != '-' ||
        !digits(line, 8, 2, day) || line[10] != 'T' || !digits(line, 11, 2, hour) || line[13] != ':' ||
        !digits(line, 14, 2, minute) || line[16] != ':' || !digits(line, 17, 2, second))
        return std::nullopt;
    char sign = line[19];
    if ((sign != '+' && sign != '-') || !digits(line, 20, 2, offH)) return std::nullopt;
    // A colon at index 22 means the +HH:MM form, so the minutes start at 23 and need one more
    // character.
    size_t minutesAt = line[22] == ':' ? 23 : 22;
    if (line.size() < minutesAt + 2 || !digits(line, minutesAt, 2, offM)) return std::nullopt;
    // A second value of 60 is allowed for a leap second; day 31 passes for every month.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || offH > 23 ||
        offM > 59)
        return std::nullopt;
    int64_t local = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                    hour * 3600 + minute * 60 + second;
    int64_t offset = (offH * 3600 + offM * 60) * (sign == '-' ? -1 : 1);
    // Subtracting the offset gives UTC, so 09:30:00+01:00 becomes 08:30:00.
    return local - offset;
}

void MailStatsCounter::add(std::string_view line) {
    if (line.size() < kMinLineLength) return;
    bool sent = contains(line, "sasl_method=") &&
                (contains(line, "postfix/submission/smtpd[") || contains(line, "postfix/smtps/smtpd["));
    // A line already counted as sent is never also counted as received.
    bool received = !sent && contains(line, "status=sent") &&
                    (contains(line, "postfix/lmtp[") || contains(line, "postfix/virtual["));
    if (!sent && !received) return;
    auto when = journalLineTime(line);
    if (!when) return;
    bool lastHour = *when > cutoff_;
    if (sent) {
        ++totals_.Sent24h;
        // Every counted line counts for the 24 hours; the bool adds 1 only for the last hour.
        totals_.Sent1h += lastHour;
    } else {
        ++totals_.Recv24h;
        totals_.Recv1h += lastHour;
    }
}

void MailStatsCounter::addLines(std::string_view text) {
    // Both kinds of line hold one of these; most journal lines hold neither.
    static constexpr std::string_view kSentMarker = "sasl_method=", kReceivedMarker = "status=sent";
    const char* begin = text.data();
    const char* end = begin + text.size();
    auto next = [end](const char* from, std::string_view marker) {
        auto* hit = static_cast<const char*>(::memmem(from, static_cast<size_t>(end - from), marker.data(), marker.size()));
        return hit ? hit : end;
    };
    const char* sentAt = next(begin, kSentMarker);
    const char* receivedAt = next(begin, kReceivedMarker);
    const char* pos = begin;
    while (pos < end) {
        // A marker is searched for again only after the scan has passed its last hit, so the text
        // is scanned about once per marker.
        if (sentAt < pos) sentAt = next(pos, kSentMarker);
        if (receivedAt < pos) receivedAt = next(pos, kReceivedMarker);
        const char* hit = std::min(sentAt, receivedAt);
        if (hit == end) break;
        // The line around the nearer hit runs from the last LF before it to the next LF after it.
        // pos then moves past that LF, so a line holding both markers is added only once.
        auto* lineStart = static_cast<const char*>(::memrchr(pos, '\n', static_cast<size_t>(hit - pos)));
        lineStart = lineStart ? lineStart + 1 : pos;
        auto* lineEnd = static_cast<const char*>(std::memchr(hit, '\n', static_cast<size_t>(end - hit)));
        if (!lineEnd) lineEnd = end;
        add(std::string_view(lineStart, static_cast<size_t>(lineEnd - lineStart)));
        pos = lineEnd + 1;
    }
}

std::string journalSinceText(SystemTime now) {
    time_t since = std::chrono::system_clock::to_time_t(now - std::chrono::hours(24));
    struct tm local {};
    ::localtime_r(&since, &local);
    char text[32];
    ::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

MailStats getMailStats(SystemTime now) {
    // The last-hour cut-off is one hour before now, in epoch seconds; the 24-hour bound comes only
    // from --since.
    int64_t cutoff = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - 3600;
    MailStatsCounter counter(cutoff);
    RunOptions options;
    options.argv = {"journalctl", "SYSLOG_FACILITY=2", "--since", journalSinceText(now), "--no-pager",
                    "--output=short-iso"};
    options.output = OutputMode::StdoutOnly;
    options.onLines = [&counter](std::string_view lines) { counter.addLines(lines); };
    // A failed run discards any counts already made and returns all zeros.
    if (!runTool(options)) return {};
    return counter.totals();
}

}  // namespace twql::ops
