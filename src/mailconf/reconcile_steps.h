// The reconciler's step engine: an ordered list of named actions run until the first
// failure, each reported to the caller's log callback as "  → NAME", then "    ✓" or
// "    ✗ ERROR". The files the steps replace are journaled; when a validation step fails
// they are all put back, so no service can load a configuration its own checker refused.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace twql::mailconf {

using ReconcileLog = std::function<void(std::string_view line)>;

struct ReconcileStep {
    std::string name;
    std::function<Result<void>()> action;
    bool validates = false;  // a failure puts back every file the run wrote
};

// Runs the steps in order with a fresh write journal current on this thread. A failure
// ends the run with "NAME: ERROR"; after a failed validation step the journal is restored
// first (a failed restore is added to the error as "; restore: ...").
Result<void> runReconcileSteps(const std::vector<ReconcileStep>& steps, const ReconcileLog& log);

}  // namespace twql::mailconf
