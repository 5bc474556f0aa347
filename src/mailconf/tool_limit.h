// Bounded runs of the mail tools for the callers that format their own errors (postconf
// in the reconciler) or ignore the output (the sender transports, the listen setters):
// a tool that hangs is killed at its time limit, so it cannot hold postfixFilesLock() and
// with it every later reconcile.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "core/process.h"

namespace twql::mailconf {

// The limit of the reconciler's and the transport code's tool runs: 120 s (the runner's
// kToolTimeLimit). Tests shorten it; the reconcile passes it to every run.
std::chrono::seconds toolTimeLimit();
void setToolTimeLimit(std::chrono::seconds limit);

// Runs argv with the given output mode within toolTimeLimit(). A run killed at the limit
// fails with "timed out after 120s" (code "deadline") in place of the signal text.
std::expected<RunResult, RunFailure> runBounded(std::vector<std::string> argv, OutputMode output);

}  // namespace twql::mailconf
