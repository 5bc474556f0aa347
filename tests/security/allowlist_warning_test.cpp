// The inactive-allowlist warning: at most one line per five minutes, one timer for every
// reason, decided under the lock.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "security/allowlist_warning.h"

using twql::security::InactiveAllowlistWarning;
using namespace std::chrono_literals;

namespace {

// A clock the test sets by hand; the warning reads it through fn.
struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    // The lambda captures this, so the FakeClock must outlive any warning that holds the lambda.
    InactiveAllowlistWarning::Clock fn() {
        return [this] { return now; };
    }
};

}  // namespace

TEST(AllowlistWarning, TextNamesTheReason) {
    EXPECT_EQ(twql::security::inactiveAllowlistText("missing"),
              "SECURITY: admin IP allowlist is inactive (missing) — admin panel is reachable from any IP. Configure "
              "under Security → IP restrictions.");
}

// Writes happen at 0s, at exactly 300s, and at 960s, past the 600s window that the 300s write
// opened. Every call in between is suppressed whatever its reason. Each written line names the
// reason passed at that moment.
TEST(AllowlistWarning, AtMostOncePerFiveMinutesWhateverTheReason) {
    FakeClock clock;
    std::vector<std::string> lines;
    InactiveAllowlistWarning warning(clock.fn(), [&](std::string_view m) { lines.emplace_back(m); });
    auto start = clock.now;
    struct Step {
        std::chrono::seconds at;
        const char* reason;
        bool written;
    } steps[] = {
        {0s, "missing", true},  {60s, "missing", false}, {61s, "empty", false}, {299s, "read error: x", false},
        {300s, "empty", true},  {360s, "missing", false}, {599s, "empty", false}, {960s, "missing", true},
    };
    for (const auto& s : steps) {
        clock.now = start + s.at;
        EXPECT_EQ(warning.warn(s.reason), s.written) << "at " << s.at.count() << "s";
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("inactive (missing)"), std::string::npos);
    EXPECT_NE(lines[1].find("inactive (empty)"), std::string::npos);
    EXPECT_NE(lines[2].find("inactive (missing)"), std::string::npos);
}

// 800 calls from 16 threads at one instant yield exactly one line, so checking and updating the
// last write time happen together.
TEST(AllowlistWarning, SimultaneousRequestsWriteOneLine) {
    FakeClock clock;
    std::atomic<int> written{0};
    InactiveAllowlistWarning warning(clock.fn(), [&](std::string_view) { ++written; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 50; ++j) warning.warn("missing");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(written.load(), 1);
}
