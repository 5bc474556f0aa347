/*
 * Formats time points as UTC RFC 3339, local log and stderr stamps, and durations as short text.
 * The RFC 3339 path builds digits in a fixed buffer from calendar arithmetic. The local forms take
 * the broken-down time from localtime_r and print it with zero-padded fields. Durations are
 * rounded to milliseconds before being shown.
 */
#include "core/time_format.h"

#include <ctime>

#include <fmt/format.h>

namespace twql {

namespace {

std::tm localParts(std::time_t t) {
    std::tm tm{};
    // A failed conversion leaves the zero-initialised tm.
    localtime_r(&t, &tm);
    return tm;
}

// Drops trailing zeros of a digit string: "250" becomes "25", and "000" becomes empty.
std::string strip(std::string digits) {
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits;
}

}  // namespace

std::string formatRfc3339Seconds(SystemTime t) {
    return formatRfc3339Nano(std::chrono::floor<std::chrono::seconds>(t));
}

std::string formatRfc3339Nano(SystemTime t) {
    // Every time of a long listing comes through here: the digits are written by hand, the
    // date worked out by calendar arithmetic alone. A nanosecond time point spans the years
    // 1677-2262, so the year always has four digits.
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    // floor rather than truncation keeps nanos in 0..999999999 even for times before 1970.
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
    auto day = std::chrono::floor<std::chrono::days>(secs);
    std::chrono::year_month_day date(day);
    // Seconds since midnight UTC, 0..86399.
    long long daySeconds = (secs - day).count();
    char text[32] = "0000-00-00T00:00:00.";
    // Writes the last `width` decimal digits of value right to left, zero-padded: put(5, 7, 2)
    // writes "07".
    auto put = [&text](int at, long long value, int width) {
        for (int i = at + width - 1; i >= at; --i, value /= 10) text[i] = static_cast<char>('0' + value % 10);
    };
    put(0, static_cast<int>(date.year()), 4), put(5, static_cast<unsigned>(date.month()), 2),
        put(8, static_cast<unsigned>(date.day()), 2);
    put(11, daySeconds / 3600, 2), put(14, daySeconds / 60 % 60, 2), put(17, daySeconds % 60, 2);
    int end = 19;
    if (nanos != 0) {
        // Example: 120000000 ns fills nine digits "120000000", and the loop trims them to ".12".
        put(20, nanos, 9);
        end = 29;
        while (text[end - 1] == '0') --end;
    }
    text[end++] = 'Z';
    return std::string(text, static_cast<size_t>(end));
}

std::string formatLogTime(SystemTime t) {
    std::tm tm = localParts(std::chrono::system_clock::to_time_t(t));
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string formatStderrTime(SystemTime t) {
    std::tm tm = localParts(std::chrono::system_clock::to_time_t(t));
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string formatMillisDuration(std::chrono::nanoseconds d) {
    // Round half away from zero to whole milliseconds first.
    long long ns = d.count();
    // Integer division truncates toward zero, so adding or subtracting half first rounds: 1499999
    // ns gives 1 ms, 1500000 ns gives 2 ms, -1500000 ns gives -2 ms.
    long long ms = (ns >= 0 ? ns + 500'000 : ns - 500'000) / 1'000'000;
    if (ms == 0) return "0s";
    bool negative = ms < 0;
    unsigned long long mag = negative ? static_cast<unsigned long long>(-ms) : static_cast<unsigned long long>(ms);
    std::string sign = negative ? "-" : "";
    if (mag < 1000) return fmt::format("{}{}ms", sign, mag);
    // The remainder keeps three digits before stripping: 1250 ms gives "25" and "1.25s", while
    // 2000 ms gives an empty fraction and "2s".
    std::string frac = strip(fmt::format("{:03}", mag % 1000));
    return fmt::format("{}{}{}{}s", sign, mag / 1000, frac.empty() ? "" : ".", frac);
}

}  // namespace twql
