/*
 * Turns the zone-less times the database writes into instants and back. TimeZone::load reads a
 * TZif file from the system zone directory, or else treats the name as a POSIX TZ text, and caches
 * the zone by name without ever evicting it. offsetAt answers from the transition table and hands
 * instants from the last transition on to the footer's POSIX rule; fromLocal inverts it. One mutex
 * guards both the load cache and the process-wide database zone shared by databaseTimeZone and
 * setDatabaseTimeZone, which starts as UTC.
 */
#include "db/time_zone.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace twql::db {

namespace {

// The zone database is read-only data of the host, shared with the database server; it
// is read where the system keeps it even under a test root, since no test fakes it.
constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";
constexpr int64_t kDay = 86400;

// Reads `width` bytes big-endian. A 4-byte value is sign-extended through int32_t, so bytes FF FF
// FF FF give -1, while an 8-byte value is reinterpreted as int64_t.
int64_t readBigEndian(const std::string& data, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
    if (width == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
    return static_cast<int64_t>(v);
}

// A zone name as the server reports it, usable as a path below the zone directory.
bool isZoneFileName(std::string_view name) {
    // A name must be relative and free of NUL, and each part between '/' must be neither empty nor
    // "." or "..". So "Europe/Berlin" passes, while "a//b", "../x" and "x/" fail.
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
    for (size_t start = 0; start <= name.size();) {
        size_t end = std::min(name.find('/', start), name.size());
        std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// transitions are ascending instants, offsets[i] holds from transitions[i] on, initialOffset
// applies before the first, and footer is the POSIX TZ text or empty.
struct ZoneFile {
    std::vector<int64_t> transitions;
    std::vector<int> offsets;
    int initialOffset = 0;
    std::string footer;
};

// RFC 8536 (TZif): the version 1 block, then for version 2 and later a block with 64-bit
// times and a footer holding a POSIX TZ text for times after the last transition.
std::optional<ZoneFile> parseZoneFile(const std::string& data) {
    auto header = [&](size_t at, std::array<int64_t, 6>& counts) {
        // Needs 44 bytes and the TZif magic; the six 32-bit counts sit at bytes 20 to 43, and any
        // count below 0 or above 1 << 20 rejects the file.
        if (data.size() < at + 44 || data.compare(at, 4, "TZif") != 0) return false;
        for (size_t i = 0; i < 6; ++i) counts[i] = readBigEndian(data, at + 20 + 4 * i, 4);
        for (int64_t c : counts)
            if (c < 0 || c > (1 << 20)) return false;
        return true;
    };
    // counts: isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
    auto blockSize = [](const std::array<int64_t, 6>& n, size_t timeSize) {
        // Data block length: the times, one type-index byte per time, 6-byte type records,
        // abbreviation characters, leap records of timeSize + 4 bytes, and one byte per indicator.
        // For example, timecnt 10, typecnt 3 and charcnt 12 with 4-byte times give 40 + 10 + 18 +
        // 12 = 80.
        return static_cast<size_t>(n[3] * timeSize + n[3] + n[4] * 6 + n[5] + n[2] * (timeSize + 4) + n[1] + n[0]);
    };
    std::array<int64_t, 6> n{};
    if (!header(0, n)) return std::nullopt;
    size_t at = 44;
    size_t timeSize = 4;
    // Byte 4 is the version; from '2' on, the 32-bit block is skipped and the second header is
    // read, whose block uses 8-byte times.
    if (data[4] >= '2') {
        at += blockSize(n, 4);
        if (!header(at, n)) return std::nullopt;
        at += 44;
        timeSize = 8;
    }
    // A file with no types is refused, which is what lets typeOffset(0) below be dereferenced.
    if (data.size() < at + blockSize(n, timeSize) || n[4] == 0) return std::nullopt;
    ZoneFile zone;
    size_t times = at, indexes = times + n[3] * timeSize, types = indexes + n[3];
    auto typeOffset = [&](size_t type) -> std::optional<int> {
        if (type >= static_cast<size_t>(n[4])) return std::nullopt;
        return static_cast<int>(readBigEndian(data, types + 6 * type, 4));
    };
    zone.initialOffset = *typeOffset(0);
    for (int64_t i = 0; i < n[3]; ++i) {
        auto offset = typeOffset(static_cast<unsigned char>(data[indexes + i]));
        if (!offset) return std::nullopt;
        zone.transitions.push_back(readBigEndian(data, times + i * timeSize, timeSize));
        zone.offsets.push_back(*offset);
    }
    if (!std::is_sorted(zone.transitions.begin(), zone.transitions.end())) return std::nullopt;
    if (timeSize == 8) {
        size_t footer = at + blockSize(n, timeSize);
        // The footer sits between two newlines; without the closing one it stays empty, and the
        // last transition's offset then holds for all later times.
        if (footer < data.size() && data[footer] == '\n') {
            size_t end = data.find('\n', footer + 1);
            if (end != std::string::npos) zone.footer = data.substr(footer + 1, end - footer - 1);
        }
    }
    return zone;
}

// POSIX TZ pieces. Offsets there count hours west of Greenwich; ours count east.
bool parseZoneAbbreviation(std::string_view& s) {
    if (!s.empty() && s.front() == '<') {
        size_t close = s.find('>');
        if (close == std::string_view::npos || close < 4) return false;
        s.remove_prefix(close + 1);
        return true;
    }
    size_t n = 0;
    while (n < s.size() && ((s[n] >= 'A' && s[n] <= 'Z') || (s[n] >= 'a' && s[n] <= 'z'))) ++n;
    if (n < 3) return false;
    s.remove_prefix(n);
    return true;
}

std::optional<int> parseNumber(std::string_view& s, int max) {
    size_t n = 0;
    int v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 3) v = v * 10 + (s[n++] - '0');
    if (n == 0 || v > max) return std::nullopt;
    s.remove_prefix(n);
    return v;
}

// [+-]hh[:mm[:ss]] in seconds.
std::optional<int> parseClock(std::string_view& s, int maxHours) {
    int sign = 1;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        if (s.front() == '-') sign = -1;
        s.remove_prefix(1);
    }
    auto h = parseNumber(s, maxHours);
    if (!h) return std::nullopt;
    int total = *h * 3600;
    for (int unit : {60, 1}) {
        if (s.empty() || s.front() != ':') break;
        s.remove_prefix(1);
        auto v = parseNumber(s, 59);
        if (!v) return std::nullopt;
        total += *v * unit;
    }
    // For example, "-5:30" gives -(5 × 3600 + 30 × 60) = -19800.
    return sign * total;
}

std::optional<TimeZone::Rule::When> parseWhen(std::string_view& s) {
    TimeZone::Rule::When w;
    if (s.empty()) return std::nullopt;
    if (s.front() == 'M') {
        s.remove_prefix(1);
        auto m = parseNumber(s, 12);
        if (!m || *m < 1 || s.empty() || s.front() != '.') return std::nullopt;
        s.remove_prefix(1);
        auto wk = parseNumber(s, 5);
        if (!wk || *wk < 1 || s.empty() || s.front() != '.') return std::nullopt;
        s.remove_prefix(1);
        auto d = parseNumber(s, 6);
        if (!d) return std::nullopt;
        w = {'M', *m, *wk, *d, 7200};
    } else {
        // Jn counts days 1 to 365 without February 29; a bare n counts days 0 to 365 from January
        // 1, with February 29 included.
        w.kind = s.front() == 'J' ? 'J' : 'D';
        if (w.kind == 'J') s.remove_prefix(1);
        auto d = parseNumber(s, 365);
        if (!d || (w.kind == 'J' && *d < 1)) return std::nullopt;
        w.day = *d;
    }
    if (!s.empty() && s.front() == '/') {
        s.remove_prefix(1);
        auto t = parseClock(s, 167);
        if (!t) return std::nullopt;
        w.time = *t;
    }
    return w;
}

// Seconds since the epoch of midnight (local reading) of the rule's day in `year`.
int64_t ruleDay(const TimeZone::Rule::When& w, int year) {
    using namespace std::chrono;
    std::chrono::year y{year};
    sys_days day;
    if (w.kind == 'M') {
        auto wd = weekday{static_cast<unsigned>(w.day)};
        auto m = month{static_cast<unsigned>(w.month)};
        // Week 5 means the last such weekday of the month, and weeks 1 to 4 mean the nth one, so
        // M3.2.0 is the second Sunday of March.
        day = w.week == 5 ? sys_days(year_month_weekday_last{y, m, weekday_last{wd}})
                          : sys_days(year_month_weekday{y, m, weekday_indexed{wd, static_cast<unsigned>(w.week)}});
    } else {
        int offset = w.day;
        // J60 is March 1 in every year: in a leap year the offset becomes 60, which steps over
        // February 29.
        if (w.kind == 'J') offset = w.day - 1 + (y.is_leap() && w.day >= 60 ? 1 : 0);
        day = sys_days(y / January / 1) + days(offset);
    }
    return day.time_since_epoch().count() * kDay;
}

int yearOf(int64_t seconds) {
    using namespace std::chrono;
    sys_days day{days{seconds >= 0 ? seconds / kDay : (seconds - kDay + 1) / kDay}};
    return static_cast<int>(year_month_day{day}.year());
}

std::mutex& zoneMutex() {
    static std::mutex mu;
    return mu;
}

std::shared_ptr<const TimeZone>& currentZone() {
    static std::shared_ptr<const TimeZone> zone = TimeZone::utc();
    return zone;
}

}  // namespace

std::optional<TimeZone::Rule> parsePosixZone(std::string_view s) {
    TimeZone::Rule rule;
    if (!parseZoneAbbreviation(s)) return std::nullopt;
    auto standard = parseClock(s, 24);
    if (!standard) return std::nullopt;
    // POSIX offsets count west, so "EST5" gives a stdOffset of -18000.
    rule.stdOffset = -*standard;
    if (s.empty()) return rule;
    if (!parseZoneAbbreviation(s)) return std::nullopt;
    rule.dstOffset = rule.stdOffset + 3600;
    if (!s.empty() && s.front() != ',') {
        auto dst = parseClock(s, 24);
        if (!dst) return std::nullopt;
        rule.dstOffset = -*dst;
    }
    // Without dates the POSIX default is the former United States rule.
    rule.start = {'M', 3, 2, 0, 7200};
    rule.end = {'M', 11, 1, 0, 7200};
    if (s.empty()) return rule;
    if (s.front() != ',') return std::nullopt;
    s.remove_prefix(1);
    auto start = parseWhen(s);
    if (!start || s.empty() || s.front() != ',') return std::nullopt;
    s.remove_prefix(1);
    auto end = parseWhen(s);
    if (!end || !s.empty()) return std::nullopt;
    rule.start = *start;
    rule.end = *end;
    return rule;
}

Result<std::shared_ptr<const TimeZone>> TimeZone::load(std::string_view name) {
    // Holds every loaded zone for the life of the process. Failures are not stored, so an unknown
    // name is looked up again on each call.
    static std::map<std::string, std::shared_ptr<const TimeZone>, std::less<>> cache;
    {
        std::lock_guard lock(zoneMutex());
        if (auto it = cache.find(name); it != cache.end()) return it->second;
    }
    // Reading and parsing run without the lock, so two threads may both load one name; emplace
    // keeps the first zone inserted, and both callers return it.
    auto zone = std::make_shared<TimeZone>();
    zone->name_ = std::string(name);
    std::optional<ZoneFile> file;
    if (isZoneFileName(name)) {
        std::ifstream in(std::string(kZoneDir) + std::string(name), std::ios::binary);
        if (in) {
            std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            file = parseZoneFile(data);
        }
    }
    if (file) {
        zone->transitions_ = std::move(file->transitions);
        zone->offsets_ = std::move(file->offsets);
        zone->initialOffset_ = file->initialOffset;
        // A footer that does not parse leaves rule_ empty, so the last transition's offset holds
        // from then on.
        if (!file->footer.empty()) zone->rule_ = parsePosixZone(file->footer);
    } else if (auto rule = parsePosixZone(name)) {
        zone->rule_ = rule;
        zone->initialOffset_ = rule->stdOffset;
    } else if (name == "UTC" || name == "GMT" || name == "Z") {
        // Spelled out when the zone database is missing.
    } else {
        return failf("unknown time zone \"{}\"", name);
    }
    std::lock_guard lock(zoneMutex());
    return cache.emplace(std::string(name), std::move(zone)).first->second;
}

std::shared_ptr<const TimeZone> TimeZone::utc() {
    static const std::shared_ptr<const TimeZone> zone = [] {
        auto z = std::make_shared<TimeZone>();
        z->name_ = "UTC";
        return z;
    }();
    return zone;
}

int TimeZone::ruleOffset(int64_t instant) const {
    const Rule& r = *rule_;
    if (!r.dstOffset) return r.stdOffset;
    int year = yearOf(instant + r.stdOffset);
    // Start is read in standard time, end in daylight saving time.
    int64_t start = ruleDay(r.start, year) + r.start.time - r.stdOffset;
    int64_t end = ruleDay(r.end, year) + r.end.time - *r.dstOffset;
    // When start comes before end within the year, DST is the span between them; otherwise it
    // wraps the year's end, as with a rule that starts in October and ends in April.
    bool inDst = start < end ? (instant >= start && instant < end) : !(instant >= end && instant < start);
    return inDst ? *r.dstOffset : r.stdOffset;
}

int TimeZone::offsetAt(int64_t instant) const {
    if (transitions_.empty() || instant < transitions_.front())
        return transitions_.empty() && rule_ ? ruleOffset(instant) : initialOffset_;
    // This is the index of the last transition at or before the instant: with transitions {100,
    // 200}, an instant of 150 gives 0 and an instant of 250 gives 1.
    size_t i = std::upper_bound(transitions_.begin(), transitions_.end(), instant) - transitions_.begin() - 1;
    if (i + 1 == transitions_.size() && rule_) return ruleOffset(instant);
    return offsets_[i];
}

int64_t TimeZone::fromLocal(int64_t local) const {
    // Offsets never change twice within a day, so the offsets a day before and a day
    // after are the only candidates.
    int before = offsetAt(local - kDay);
    int after = offsetAt(local + kDay);
    // A reading skipped by a forward change maps past the change, and a repeated reading maps to
    // its later instant. With a change at instant 0 from +3600 to +7200, local 5400 fails this
    // test (the offset at -1800 is 3600) and yields 1800. With a change at 0 from +7200 to +3600,
    // local 5400 passes it and yields 1800 rather than -1800.
    if (offsetAt(local - after) == after) return local - after;
    return local - before;
}

std::shared_ptr<const TimeZone> databaseTimeZone() {
    std::lock_guard lock(zoneMutex());
    return currentZone();
}

void setDatabaseTimeZone(std::shared_ptr<const TimeZone> zone) {
    if (!zone) return;
    std::lock_guard lock(zoneMutex());
    currentZone() = std::move(zone);
}

}  // namespace twql::db
