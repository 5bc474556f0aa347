/*
 * Parses PostgreSQL date and timestamp text by hand into an RFC 3339 UTC string. Two helpers
 * consume a prefix of a string_view and leave it untouched on failure. Date, time, fraction and
 * offset are read in that order. A written offset is subtracted directly, while zone-less text is
 * converted through the given zone. The UTC year must stay within 0–9999 before formatting with
 * nanoseconds. The one-argument overload uses db::databaseTimeZone().
 */
#include "store/timestamps.h"

#include <chrono>
#include <optional>

#include "core/time_format.h"

namespace twql::store {

namespace {

// Reads exactly `width` digits.
std::optional<int> digits(std::string_view& s, size_t width) {
    // On a short or non-digit prefix nothing is consumed, because remove_prefix runs only after
    // all digits pass.
    if (s.size() < width) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < width; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        value = value * 10 + (s[i] - '0');
    }
    s.remove_prefix(width);
    return value;
}

// Consumes one character only when it matches, so failed alternatives such as ' ' then 'T' can be
// tried in turn.
bool take(std::string_view& s, char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
}

}  // namespace

Result<std::string> rfc3339FromTimestamp(std::string_view text) {
    return rfc3339FromTimestamp(text, *db::databaseTimeZone());
}

Result<std::string> rfc3339FromTimestamp(std::string_view text, const db::TimeZone& zone) {
    using namespace std::chrono;
    auto bad = [&] { return failf("parse timestamp \"{}\": unrecognised form", text); };
    std::string_view s = text;

    auto year = digits(s, 4);
    if (!year || !take(s, '-')) return bad();
    auto month = digits(s, 2);
    if (!month || !take(s, '-')) return bad();
    auto day = digits(s, 2);
    if (!day) return bad();
    year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                        std::chrono::day(static_cast<unsigned>(*day))};
    // ok() rejects impossible dates such as 2025-02-30, which the digit checks alone would pass.
    if (!date.ok()) return bad();

    int hour = 0, minute = 0, second = 0;
    long long nanos = 0;  // the first nine fractional digits
    std::optional<int> offsetSeconds;  // written in the text; else the zone's
    // Date-only text keeps midnight and has no offset, so it is read as a clock reading in the
    // zone.
    if (!s.empty()) {
        if (!take(s, ' ') && !take(s, 'T')) return bad();
        auto h = digits(s, 2);
        if (!h || !take(s, ':')) return bad();
        auto m = digits(s, 2);
        if (!m || !take(s, ':')) return bad();
        auto sec = digits(s, 2);
        if (!sec || *h > 23 || *m > 59 || *sec > 59) return bad();
        hour = *h, minute = *m, second = *sec;
        if (take(s, '.')) {
            size_t n = 0;
            while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
            if (n == 0) return bad();
            // Pads or cuts the fraction to nine digits. For ".1234", n = 4 and nanos = 123400000.
            // Digits past the ninth are still consumed below but add nothing.
            for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? s[i] - '0' : 0);
            s.remove_prefix(n);
        }
        if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
            int sign = s[0] == '-' ? -1 : 1;
            s.remove_prefix(1);
            auto oh = digits(s, 2);
            if (!oh) return bad();
            int om = 0, os = 0;
            if (take(s, ':')) {
                auto v = digits(s, 2);
                if (!v) return bad();
                om = *v;
                if (take(s, ':')) {
                    auto w = digits(s, 2);
                    if (!w) return bad();
                    os = *w;
                }
            }
            // For "-05:30", sign = -1 and the offset is -(5*3600 + 30*60) = -19800. Subtracting it
            // puts the instant 5h30 later in UTC.
            offsetSeconds = sign * (*oh * 3600 + om * 60 + os);
        } else if (take(s, 'Z')) {
            offsetSeconds = 0;
        }
        if (!s.empty()) return bad();
    }

    nanoseconds subsecond(nanos);
    sys_seconds reading = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
    sys_seconds instant = offsetSeconds ? reading - seconds(*offsetSeconds)
                                        : sys_seconds(seconds(zone.fromLocal(reading.time_since_epoch().count())));
    int utcYear = static_cast<int>(year_month_day(floor<days>(instant)).year());
    // Checked after conversion because an offset can move the year: "9999-12-31 23:00:00-05" lands
    // in UTC year 10000 and is rejected.
    if (utcYear < 0 || utcYear > 9999) return bad();
    return formatRfc3339Nano(time_point_cast<system_clock::duration>(instant + subsecond));
}

}  // namespace twql::store
