#include <chrono>

#include <gtest/gtest.h>

#include "core/json_text.h"
#include "core/time_format.h"

using namespace std::chrono;

TEST(TimeFormat, Rfc3339Forms) {
    auto base = sys_days{year{2025} / 1 / 31} + hours{23} + minutes{59} + seconds{59};
    EXPECT_EQ(twql::formatRfc3339Seconds(base + milliseconds{999}), "2025-01-31T23:59:59Z");
    EXPECT_EQ(twql::formatRfc3339Nano(base), "2025-01-31T23:59:59Z");
    EXPECT_EQ(twql::formatRfc3339Nano(base + milliseconds{120}), "2025-01-31T23:59:59.12Z");
    EXPECT_EQ(twql::formatRfc3339Nano(base + microseconds{1}), "2025-01-31T23:59:59.000001Z");
    // The calendar at its edges: leap days, a century that is not a leap year, before the epoch.
    struct Case {
        twql::SystemTime t;
        const char* want;
    } cases[] = {
        {sys_days{year{2024} / 2 / 29} + hours{12} + nanoseconds{1}, "2024-02-29T12:00:00.000000001Z"},
        {sys_days{year{2100} / 3 / 1}, "2100-03-01T00:00:00Z"},
        {sys_days{year{1969} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{500},
         "1969-12-31T23:59:59.5Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(twql::formatRfc3339Nano(c.t), c.want);
}

TEST(TimeFormat, MillisDurations) {
    struct Case {
        nanoseconds d;
        const char* want;
    } cases[] = {
        {nanoseconds{0}, "0s"},
        {microseconds{400}, "0s"},
        {microseconds{500}, "1ms"},
        {milliseconds{3}, "3ms"},
        {microseconds{2600}, "3ms"},
        {milliseconds{999}, "999ms"},
        {milliseconds{1000}, "1s"},
        {milliseconds{1250}, "1.25s"},
        {milliseconds{61001}, "61.001s"},
    };
    for (const auto& c : cases) EXPECT_EQ(twql::formatMillisDuration(c.d), c.want) << c.d.count();
}

TEST(JsonText, EscapesLikeAPageSafeEncoder) {
    twql::OrderedJson j;
    j["b"] = "<a href=\"x\">&</a>";
    j["a"] = "line\nbreak \xE2\x80\xA8";
    EXPECT_EQ(twql::jsonText(j),
              "{\"b\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\"a\":\"line\\nbreak \\u2028\"}");
    twql::Json sorted{{"zeta", 1}, {"alpha", 2}};
    EXPECT_EQ(twql::jsonText(sorted), "{\"alpha\":2,\"zeta\":1}");
    EXPECT_EQ(twql::jsonText(twql::Json("bad \xFF byte")), "\"bad \xEF\xBF\xBD byte\"");
}
