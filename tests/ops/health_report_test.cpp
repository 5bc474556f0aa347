/*
 * Tests the health report helpers one by one. They cover byte counts in binary units with one
 * decimal, the disk thresholds, the overall verdict where the worst status wins, a missing mail
 * directory reported as degraded with the system error text, and the report's JSON leaving out
 * empty detail and latency fields.
 */
#include <gtest/gtest.h>

#include "ops/health_report.h"

using twql::ops::Check;

// Units step by 1024. (1<<20)-1 is 1048575, which is 1023.999 KiB; it is shown as "1024.0 KiB" and
// does not move up to MiB.
TEST(HumanBytes, BinaryUnitsWithOneDecimal) {
    struct Case {
        uint64_t n;
        const char* want;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {(1ull << 20) - 1, "1024.0 KiB"},
        {1ull << 20, "1.0 MiB"},
        {1ull << 30, "1.0 GiB"},
        {5ull << 40, "5.0 TiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(twql::ops::humanBytes(c.n), c.want) << c.n;
}

// The thresholds fall at 1 and 10, each boundary counted on the better side: 0.5 is down, 1.0 and
// 5 are degraded, 10 is ok.
TEST(HealthVerdict, DiskThresholdsAndOverallStatus) {
    EXPECT_EQ(twql::ops::diskStatus(0.5), "down");
    EXPECT_EQ(twql::ops::diskStatus(1.0), "degraded");
    EXPECT_EQ(twql::ops::diskStatus(5), "degraded");
    EXPECT_EQ(twql::ops::diskStatus(10), "ok");

    auto c = [](const char* status) { return Check{"x", status, "", ""}; };
    // The overall status is the worst status in the list, whatever the order.
    EXPECT_EQ(twql::ops::overallStatus({c("ok"), c("ok")}), "ok");
    EXPECT_EQ(twql::ops::overallStatus({c("ok"), c("degraded")}), "degraded");
    EXPECT_EQ(twql::ops::overallStatus({c("down"), c("degraded")}), "down");
    EXPECT_EQ(twql::ops::overallStatus({c("degraded"), c("down")}), "down");
}

// A directory that cannot be checked gives degraded, not down. The check is named after the path
// with a "disk:" prefix, and its detail holds the system error text.
TEST(HealthVerdict, MissingDirectoryIsDegradedWithTheErrorText) {
    Check disk = twql::ops::checkDiskSpace("/nonexistent/twql/mail");
    EXPECT_EQ(disk.name, "disk:/nonexistent/twql/mail");
    EXPECT_EQ(disk.status, "degraded");
    EXPECT_EQ(disk.detail, "no such file or directory");
}

// The database check has no detail, so its JSON has no detail key. The postfix check has no
// latency, so its JSON has no latency key.
TEST(HealthReportJson, OmitsEmptyDetailAndLatency) {
    twql::ops::Report r{"down", "0.1.0", "053", "2025-01-31T23:59:59Z",
                        {{"database", "ok", "", "3ms"}, {"postfix", "down", "postfix not installed", ""}}};
    EXPECT_EQ(twql::jsonText(twql::ops::toJson(r)),
              R"({"status":"down","version":"0.1.0","build":"053","generated_at":"2025-01-31T23:59:59Z","checks":[)"
              R"({"name":"database","status":"ok","latency":"3ms"},)"
              R"({"name":"postfix","status":"down","detail":"postfix not installed"}]})");
}
