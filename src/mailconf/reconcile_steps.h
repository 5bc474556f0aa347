// The reconciler's step engine: an ordered list of named actions run until the first
// failure, each reported to the caller's log callback as "  → NAME", then "    ✓" or
// "    ✗ ERROR". The files the steps replace are journaled; when a step fails before the
// files are committed they are all put back, so no service can load a half-written or
// unchecked configuration at its next restart.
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
    // Once this step has succeeded the files written stand: a later failure puts nothing
    // back. Any failure up to and including it puts back every file the run wrote.
    bool commits = false;
};

// Runs the steps in order with a fresh write journal current on this thread. A failure
// ends the run with "NAME: ERROR"; before the committing step has succeeded the journal is
// restored first (a failed restore is added to the error as "; restore: ...").
Result<void> runReconcileSteps(const std::vector<ReconcileStep>& steps, const ReconcileLog& log);

}  // namespace twql::mailconf
