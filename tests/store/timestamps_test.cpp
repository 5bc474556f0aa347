// Zone-less server timestamps written as RFC 3339 UTC.
#include <gtest/gtest.h>

#include "store/timestamps.h"

namespace {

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
        auto got = twql::store::rfc3339FromTimestamp(c.in);
        if (c.want == nullptr) {
            EXPECT_FALSE(got) << c.in << " gave " << (got ? *got : "");
        } else {
            ASSERT_TRUE(got) << c.in << ": " << got.error().message;
            EXPECT_EQ(*got, c.want) << c.in;
        }
    }
}

}  // namespace
