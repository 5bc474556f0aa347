/*
 * Prefixes a message with the local time and sends it to standard error.
 */
#include "core/stderr_line.h"

#include <unistd.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "core/time_format.h"

namespace twql {

void stderrLine(std::string_view msg) {
    std::string line = fmt::format("{} {}\n", formatStderrTime(std::chrono::system_clock::now()), msg);
    // The write's result is ignored; a short or failed write is not retried.
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace twql
