/*
 * Runs reconcile steps in order under a thread-current write journal, restoring the journaled
 * files on a failure that comes before any committing step has succeeded.
 */
#include "mailconf/reconcile_steps.h"

#include "mailconf/write_journal.h"

namespace twql::mailconf {

Result<void> runReconcileSteps(const std::vector<ReconcileStep>& steps, const ReconcileLog& log) {
    WriteJournal journal;
    JournalScope scope(journal);
    bool committed = false;
    for (const ReconcileStep& step : steps) {
        log("  → " + step.name);
        auto done = step.action();
        if (!done) {
            Error error = done.error();
            // Once a committing step has succeeded the written files stand, so no restore is
            // tried.
            if (!committed)
                if (auto restored = journal.restore(); !restored)
                    error.message += "; restore: " + restored.error().message;
            log("    ✗ " + error.message);
            return failWrapped(step.name, std::move(error));
        }
        log("    ✓");
        if (step.commits) committed = true;
    }
    return {};
}

}  // namespace twql::mailconf
