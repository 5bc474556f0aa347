/*
 * Formats one access-log line per answered request: the time, status, latency, client address, and
 * the escaped method and path.
 */
#include "http/access_log.h"

#include <fmt/format.h>

#include "core/log_text.h"
#include "core/time_format.h"

namespace twql::http {

std::string accessLine(const Request& req, int status, std::chrono::nanoseconds latency) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(latency).count();
    // Under 1000 µs the count prints as it is; 12345 µs prints as "12.345ms".
    std::string lat = us < 1000 ? fmt::format("{}µs", us) : fmt::format("{:.3f}ms", us / 1000.0);
    return fmt::format("[HTTP] {} | {:3} | {:>12} | {:>15} | {:<7} {}\n",
                       formatStderrTime(std::chrono::system_clock::now()), status, lat, req.remoteAddr,
                       escapedForLog(req.method), quotedForLog(req.path));
}

}  // namespace twql::http
