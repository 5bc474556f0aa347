// Server timestamps written as RFC 3339 UTC: zone-less text is a reading of the session's zone.
#include <gtest/gtest.h>

#include "db/time_zone.h"
#include "store/timestamps.h"

namespace {

// Read in UTC. Trailing zeros of the fraction are dropped, more than nine digits are cut to nine,
// and a bare date becomes midnight. An offset moves the instant, so 01:30+02 becomes 23:30 the day
// before. Impossible dates or times, missing seconds, a dot with no digits, infinity and BC years
// are refused.
TEST(Rfc3339FromTimestamp, Forms) {
    struct Case {
        const char* in;
        const char* want;  // nullptr: refused
    } cases[] = {
        {"2025-01-31 23:59:59.1234", "2025-01-31T23:59:59.1234Z"},
        {"2025-01-31 23:59:59", "2025-01-31T23:59:59Z"},
        {"2025-01-31 23:59:59.000000", "2025-01-31T23:59:59Z"},
        {"2025-01-31 23:59:59.120", "2025-01-31T23:59:59.12Z"},
        {"2025-01-31 00:00:00.000001", "2025-01-31T00:00:00.000001Z"},
        {"2025-01-31 00:00:00.1234567891", "2025-01-31T00:00:00.123456789Z"},
        {"2024-02-29 12:00:00", "2024-02-29T12:00:00Z"},
        {"2025-01-31", "2025-01-31T00:00:00Z"},
        {"2025-01-31 01:30:00+02", "2025-01-30T23:30:00Z"},
        {"2025-01-31 23:00:00.5-05:30", "2025-02-01T04:30:00.5Z"},
        {"2025-01-31T23:59:59Z", "2025-01-31T23:59:59Z"},
        {"2025-02-29 12:00:00", nullptr},
        {"2025-01-31 24:00:00", nullptr},
        {"2025-01-31 23:59", nullptr},
        {"2025-01-31 23:59:59.", nullptr},
        {"infinity", nullptr},
        {"0044-03-15 12:00:00 BC", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto got = twql::store::rfc3339FromTimestamp(c.in, *twql::db::TimeZone::utc());
        if (c.want == nullptr) {
            EXPECT_FALSE(got) << c.in << " gave " << (got ? *got : "");
        } else {
            ASSERT_TRUE(got) << c.in << ": " << got.error().message;
            EXPECT_EQ(*got, c.want) << c.in;
        }
    }
}

// Zone-less text is read as Kolkata time and moved back 5 h 30 min: 22:53:02.25 gives
// 17:23:02.25Z, and a bare date gives 18:30 the day before. Text with its own offset or Z ignores
// the zone.
TEST(Rfc3339FromTimestamp, ZoneLessTextIsReadInTheZone) {
    auto kolkata = twql::db::TimeZone::load("Asia/Kolkata");
    ASSERT_TRUE(kolkata);
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"2026-12-16 22:53:02.25", "2026-12-16T17:23:02.25Z"},
        {"2026-12-16", "2026-12-15T18:30:00Z"},  // a DATE: midnight of that day there
        {"2026-12-16 22:53:02+02", "2026-12-16T20:53:02Z"},  // an offset in the text wins
        {"2026-12-16T22:53:02Z", "2026-12-16T22:53:02Z"},
    };
    for (const auto& c : cases) {
        auto got = twql::store::rfc3339FromTimestamp(c.in, **kolkata);
        ASSERT_TRUE(got) << c.in << ": " << got.error().message;
        EXPECT_EQ(*got, c.want) << c.in;
    }
}

}  // namespace
