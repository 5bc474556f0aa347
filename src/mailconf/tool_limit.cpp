/*
 * Keeps a process-wide tool time limit in an atomic and runs tools under a deadline taken from it,
 * relabelling a kill at the deadline as a timeout.
 */
#include "mailconf/tool_limit.h"

#include <atomic>


namespace twql::mailconf {

namespace {
std::atomic<std::chrono::seconds::rep> limitSeconds{120};
}  // namespace

std::chrono::seconds toolTimeLimit() { return std::chrono::seconds(limitSeconds.load()); }

void setToolTimeLimit(std::chrono::seconds limit) { limitSeconds.store(limit.count()); }

std::expected<RunResult, RunFailure> runBounded(std::vector<std::string> argv, OutputMode output) {
    // Read once so the deadline and the timeout message use the same value.
    auto limit = toolTimeLimit();
    RunOptions options;
    options.argv = std::move(argv);
    options.output = output;
    options.deadline = Deadline::after(limit);
    auto ran = runTool(options);
    // The runner kills the group when the deadline passes and reports the signal; say why.
    if (!ran && options.deadline.expired() && ran.error().error.code != kRunExit) {
        ran.error().error.message = fmt::format("timed out after {}s", limit.count());
        ran.error().error.code = std::string(kRunDeadline);
    }
    return ran;
}

}  // namespace twql::mailconf
