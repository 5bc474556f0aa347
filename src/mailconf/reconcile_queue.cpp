/*
 * Serializes reconciles on one run lock and folds background requests together: a single serving
 * thread drains the queued reasons, doing one run per pass for every reason gathered so far.
 */
#include "mailconf/reconcile_queue.h"

namespace twql::mailconf {

ReconcileQueue::ReconcileQueue(RunFn run, OutcomeFn outcome) : run_(std::move(run)), outcome_(std::move(outcome)) {}

Result<void> ReconcileQueue::runNow(const ReconcileLog& log) {
    std::lock_guard run(runLock_);
    return run_(log);
}

void ReconcileQueue::runBackground(std::string reason) {
    {
        std::lock_guard queue(queueLock_);
        pendingReasons_.push_back(std::move(reason));
        // Another thread is already serving and will take this reason at its next swap, so this
        // caller returns at once.
        if (serving_) return;
        serving_ = true;
    }
    while (true) {
        std::unique_lock run(runLock_);
        std::vector<std::string> reasons;
        {
            std::lock_guard queue(queueLock_);
            reasons.swap(pendingReasons_);
            if (reasons.empty()) {
                serving_ = false;
                return;
            }
        }
        auto result = run_([](std::string_view) {});
        // Unlocked before reporting, so slow outcome callbacks never hold up the next run.
        run.unlock();
        for (const std::string& r : reasons)
            outcome_(result ? fmt::format("reconcile after {}: ok", r)
                            : fmt::format("reconcile after {}: {}", r, result.error().message));
    }
}

}  // namespace twql::mailconf
