// One reconcile at a time. A caller that asks for a run while another is under way waits
// for it and then runs; background requests that pile up meanwhile are served together by
// one follow-up run, which reports its outcome once per request with that request's
// reason. Lock order: the run lock, then postfixFilesLock() inside the run; the transport
// and listen-address code take only postfixFilesLock(), so the two cannot deadlock.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mailconf/reconcile_steps.h"

namespace twql::mailconf {

class ReconcileQueue {
public:
    using RunFn = std::function<Result<void>(const ReconcileLog& log)>;
    using OutcomeFn = std::function<void(std::string_view line)>;

    // run: one whole reconcile; outcome: where a background run's summary lines go.
    ReconcileQueue(RunFn run, OutcomeFn outcome);

    // Waits for any run under way, then runs with the caller's log callback.
    Result<void> runNow(const ReconcileLog& log);

    // Waits for any run under way, then calls fn (a dry run) with the run lock held, so it
    // never interleaves with a real run.
    template <class Fn>
    auto runExclusive(Fn fn) {
        std::lock_guard run(runLock_);
        return fn();
    }

    // Queues a request and returns at once if a background run is already waiting or
    // going to serve it; otherwise serves the queue on the calling thread until it is empty,
    // writing "reconcile after REASON: ok" or "reconcile after REASON: ERROR" per request.
    void runBackground(std::string reason);

private:
    RunFn run_;
    OutcomeFn outcome_;
    std::mutex runLock_;  // held for the whole of a run

    std::mutex queueLock_;  // guards the two below
    std::vector<std::string> pendingReasons_;
    bool serving_ = false;  // a thread is serving the background queue
};

// The process's queue: real reconciles, summaries to standard error with the date.
ReconcileQueue& reconcileQueue();

}  // namespace twql::mailconf
