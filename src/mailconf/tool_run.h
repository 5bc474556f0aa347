// The reconciler's command runner: one system tool with an argument vector, its output
// and errors captured together and folded into the error text, and a time limit so that
// a hung tool cannot hold the Postfix files lock and every later reconcile.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace twql::mailconf {

// Time limit of a tool run when the caller names none.
inline constexpr std::chrono::seconds kToolTimeLimit{120};

// Runs `name args...` (looked up on PATH, no shell). Success: exit status 0, output
// discarded. Failure: "NAME ARGS: REASON: OUTPUT" with the output stripped of surrounding
// white space, or "NAME ARGS: REASON" when nothing is left. REASON is the runner's
// ("exit status 1", `"x": no such program on PATH`) or, when the limit
// expired and the tool was killed, "timed out after 120s" (error code "deadline").
// In a dry run nothing runs: the command is added to the run's deferred list, success.
Result<void> run(std::string_view name, const std::vector<std::string>& args,
                 std::chrono::seconds limit = kToolTimeLimit);

}  // namespace twql::mailconf
