// The scrape's text format and the histogram's buckets: what a Prometheus server parses.
#include <chrono>

#include <gtest/gtest.h>

#include "core/metrics.h"

using namespace std::chrono_literals;

namespace {

TEST(MetricsExposition, FamiliesSamplesAndEscapedLabels) {
    twql::metrics::Counter counter;
    // add() without an argument counts one, so the value is 3.
    counter.add();
    counter.add(2);
    twql::metrics::Exposition out;
    out.family("x_total", "counter", "Things.");
    out.sample("x_total", {}, counter.value());
    // Label values escape a double quote and a backslash with a backslash, and a newline as
    // backslash-n. Labels keep the order given.
    out.sample("x_total", {{"path", R"(a"b\c)"}, {"code", "2xx"}}, uint64_t{7});
    out.family("g", "gauge", "Level.");
    out.sample("g", {{"l", "line\nbreak"}}, int64_t{-1});
    // HELP and TYPE come once per family, followed by its samples in call order.
    out.sample("g", {}, 0.25);
    EXPECT_EQ(out.text(),
              "# HELP x_total Things.\n# TYPE x_total counter\n"
              "x_total 3\n"
              "x_total{path=\"a\\\"b\\\\c\",code=\"2xx\"} 7\n"
              "# HELP g Level.\n# TYPE g gauge\n"
              "g{l=\"line\\nbreak\"} -1\n"
              "g 0.25\n");
}

TEST(MetricsHistogram, BoundsAreInclusiveAndBucketsCumulative) {
    twql::metrics::Histogram h{0.001, 0.01};
    // On a bound counts in that bucket; above the last bound only in +Inf; negative as 0.
    for (auto d : {std::chrono::nanoseconds(1ms), std::chrono::nanoseconds(1001us), std::chrono::nanoseconds(10ms),
                   std::chrono::nanoseconds(2s), std::chrono::nanoseconds(-5ms)})
        h.observe(d);
    twql::metrics::Exposition out;
    out.histogram("lat_seconds", {{"k", "v"}}, h);
    // -5ms counts as 0 and 1ms sits on 0.001, giving 2. Adding 1001us and 10ms gives 4, and 2s
    // lands only in +Inf, giving 5. The sum is 0.001 + 0.001001 + 0.01 + 2 = 2.012001, with the
    // negative adding nothing. le follows the given labels, and no HELP or TYPE is written.
    EXPECT_EQ(out.text(),
              "lat_seconds_bucket{k=\"v\",le=\"0.001\"} 2\n"
              "lat_seconds_bucket{k=\"v\",le=\"0.01\"} 4\n"
              "lat_seconds_bucket{k=\"v\",le=\"+Inf\"} 5\n"
              "lat_seconds_sum{k=\"v\"} 2.012001\n"
              "lat_seconds_count{k=\"v\"} 5\n");
}

}  // namespace
