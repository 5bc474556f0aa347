// Judges a batch of policy requests that need the database, on a database session of the
// policy server's own (built from the shared PoolRef's connection string, so the admin
// API's pool can never take it): one lookup of every sender in the batch together with
// today's counters, then one upsert that adds every newly counted message per mailbox.
// Each upsert commits on its own before any answer that depends on it is given. Used by
// the daemon's database threads, one judge per thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/deadline.h"
#include "core/error.h"
#include "db/connection.h"
#include "policy/policy_request.h"
#include "policy/seen_instances.h"
#include "policy/timings.h"

namespace twql::db {
class PoolRef;
}

namespace twql::policy {

// One request waiting for the database.
struct Job {
    uint64_t connection = 0;           // the connection's serial number
    uint64_t seq = 0;                  // the request's place among that connection's requests
    SteadyClock::time_point deadline;  // its answer is due then, judged or not
    Request request;
    std::string action;                // the judge's answer
    bool answered = false;             // handed back to the loop already
};

// The statement that looks up a batch's senders ($1 user parts, $2 domain parts, text
// arrays taken pair by pair), for checks of its plan.
std::string_view lookupSendersStatement();

class BatchJudge {
public:
    // timings: where the statements' times are recorded; null when not kept.
    BatchJudge(std::shared_ptr<db::PoolRef> pool, SeenInstances& seen, Timings* timings = nullptr)
        : pool_(std::move(pool)), seen_(seen), timings_(timings) {}

    // Sets every job's action, in the jobs' order: as if each had been judged alone at the
    // moment of the batch's statements. "DUNNO" while no database is installed, on any
    // database error, and for jobs whose deadline passed before they were judged (their
    // answer has gone out already; they are neither recorded nor counted). When the batch
    // counts messages, `decidedEarly` is given the jobs the lookup alone decided, once,
    // before the upsert runs; the rest are final when this returns.
    void judge(std::vector<Job>& jobs, const std::function<void(std::vector<Job*>&)>& decidedEarly = {});

private:
    // Runs a prepared statement on the session, opening it (again) when needed. A
    // read-only statement is tried once more on a fresh session when the old one turns
    // out to be dead (the server restarted since the last batch).
    Result<db::QueryResult> run(const std::string& name, std::string_view sql, const db::Params& params,
                                Deadline deadline, bool retryOnNewSession);
    Result<void> ensureSession(Deadline deadline);

    std::shared_ptr<db::PoolRef> pool_;
    SeenInstances& seen_;
    Timings* timings_;
    std::unique_ptr<db::Connection> session_;
};

}  // namespace twql::policy
