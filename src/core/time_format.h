// Text forms of times and durations used in logs and JSON answers.
#pragma once

#include <chrono>
#include <string>

namespace twql {

using SystemTime = std::chrono::system_clock::time_point;

std::string formatRfc3339Seconds(SystemTime t);  // 2025-01-31T23:59:59Z (UTC)
std::string formatRfc3339Nano(SystemTime t);     // up to nine fractional digits, trailing zeros dropped, Z
std::string formatLogTime(SystemTime t);         // local 2025-01-31 23:59:59
std::string formatStderrTime(SystemTime t);      // local 2025/01/31 23:59:59

// A duration rounded to the millisecond: "0s", "3ms", "1.25s" (seconds with up to three decimals).
std::string formatMillisDuration(std::chrono::nanoseconds d);

}  // namespace twql
