// Zone rules from the system's zone database and from POSIX texts: the instant of a local
// clock reading, including the hours that occur twice or never.
#include <chrono>

#include <gtest/gtest.h>

#include "db/time_zone.h"

using twql::db::TimeZone;

namespace {

int64_t epoch(int y, unsigned mo, unsigned d, int h, int mi = 0) {
    using namespace std::chrono;
    return duration_cast<seconds>((sys_days(year{y} / mo / d) + hours(h) + minutes(mi)).time_since_epoch()).count();
}

TEST(TimeZone, InstantOfALocalReading) {
    struct Case {
        const char* zone;
        int64_t local;
        int64_t want;
        const char* note;
    } cases[] = {
        {"Asia/Kolkata", epoch(2026, 12, 16, 22, 53), epoch(2026, 12, 16, 17, 23), "fixed +05:30"},
        {"UTC", epoch(2026, 12, 16, 22, 53), epoch(2026, 12, 16, 22, 53), "UTC"},
        {"America/New_York", epoch(2024, 7, 1, 12), epoch(2024, 7, 1, 16), "summer time"},
        {"America/New_York", epoch(2024, 1, 15, 12), epoch(2024, 1, 15, 17), "winter time"},
        {"America/New_York", epoch(2024, 11, 3, 1, 30), epoch(2024, 11, 3, 6, 30), "occurs twice: the later"},
        {"America/New_York", epoch(2024, 3, 10, 2, 30), epoch(2024, 3, 10, 7, 30), "never occurs: offset before"},
        {"Europe/Berlin", epoch(2060, 7, 1, 12), epoch(2060, 7, 1, 10), "after the listed transitions"},
        {"Europe/Berlin", epoch(2060, 12, 1, 12), epoch(2060, 12, 1, 11), "after the listed transitions, winter"},
        {"Australia/Sydney", epoch(2061, 1, 15, 12), epoch(2061, 1, 15, 1), "southern summer after the list"},
        {"Australia/Sydney", epoch(2061, 7, 15, 12), epoch(2061, 7, 15, 2), "southern winter after the list"},
        {"<+05:30>-05:30", epoch(2026, 1, 1, 5, 30), epoch(2026, 1, 1, 0), "POSIX text, fixed"},
        {"<-03>3", epoch(2026, 1, 1, 0), epoch(2026, 1, 1, 3), "POSIX text, west"},
        {"XST5XDT,M3.2.0,M11.1.0", epoch(2026, 7, 1, 12), epoch(2026, 7, 1, 16), "POSIX rule, summer"},
        {"XST5XDT,M3.2.0,M11.1.0", epoch(2026, 12, 1, 12), epoch(2026, 12, 1, 17), "POSIX rule, winter"},
    };
    for (const auto& c : cases) {
        auto zone = TimeZone::load(c.zone);
        ASSERT_TRUE(zone) << c.zone << ": " << zone.error().message;
        EXPECT_EQ((*zone)->fromLocal(c.local), c.want) << c.zone << " (" << c.note << ")";
    }
}

TEST(TimeZone, NamesThatAreNotZonesAreRefused) {
    for (const char* name : {"Nowhere/Else", "../../etc/passwd", "/etc/localtime", "", "Asia/../Asia/Kolkata"})
        EXPECT_FALSE(TimeZone::load(name)) << name;
}

}  // namespace
