// A thread-safe pool of database connections built from one connection string (its pool_*
// parameters are described in db/pool_options.h). Connections are opened lazily up to the
// maximum and handed out one holder at a time; a connection that broke (server restarted,
// socket closed) is dropped and replaced, never handed out again, so the pool outlives a
// restart of PostgreSQL.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/deadline.h"
#include "core/error.h"
#include "db/connection.h"
#include "db/params.h"
#include "db/pool_options.h"
#include "db/query_result.h"

namespace twql::db {

class Pool;

// A borrowed connection; goes back to its pool when this handle ends (or on release()).
// A broken one, or one left inside a transaction block, is closed instead.
class PooledConnection {
public:
    PooledConnection(PooledConnection&& other) noexcept = default;
    PooledConnection& operator=(PooledConnection&& other) noexcept;
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    ~PooledConnection() { release(); }

    Connection& operator*() { return *conn_; }
    Connection* operator->() { return conn_.get(); }
    Connection& get() { return *conn_; }

    void release();

private:
    friend class Pool;
    PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    std::shared_ptr<Pool> pool_;  // keeps the pool alive while the connection is out
    std::unique_ptr<Connection> conn_;
};

struct PoolStats {
    int total = 0;  // open or being opened
    int idle = 0;
    int inUse = 0;
    int waiting = 0;  // acquirers blocked until a connection comes back
};

class Pool : public std::enable_shared_from_this<Pool> {
    struct Private {};

public:
    // Reads the pool parameters and checks the rest of the string with libpq's parser;
    // opens no connection.
    static Result<std::shared_ptr<Pool>> create(std::string_view connString);

    Pool(Private, PoolConfig config);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Waits for a free connection until the deadline (and pool_acquire_timeout), opening a
    // new one while below the maximum. Expiry gives Error{kDeadlineExceeded, kDeadlineCode};
    // a closed pool gives Error{"closed pool", kClosedPoolCode}.
    Result<PooledConnection> acquire(Deadline deadline = Deadline::none());

    // Acquire, run one statement, give the connection back. The deadline bounds both.
    Result<void> ping(Deadline deadline = Deadline::none());
    Result<QueryResult> exec(std::string_view sql, const Params& params = {}, Deadline deadline = Deadline::none());
    Result<QueryResult> queryRow(std::string_view sql, const Params& params = {},
                                 Deadline deadline = Deadline::none());
    Result<std::int64_t> execCount(std::string_view sql, const Params& params = {},
                                   Deadline deadline = Deadline::none());
    // Prepares `sql` under `name` on the connection it gets, unless already done there.
    Result<QueryResult> execPrepared(const std::string& name, std::string_view sql, const Params& params = {},
                                     Deadline deadline = Deadline::none());
    // BEGIN; body; COMMIT — or ROLLBACK when the body fails (its error is returned).
    Result<void> inTransaction(const std::function<Result<void>(Connection&)>& body,
                               Deadline deadline = Deadline::none());

    // Refuses new acquires, closes idle connections and waits until every handed-out one
    // has come back (and is closed). Must not be called by a thread holding a connection
    // of this pool. Idempotent.
    void close();
    bool isClosed() const;

    PoolStats stats() const;
    const PoolOptions& options() const { return config_.options; }

private:
    friend class PooledConnection;
    struct Idle {
        std::unique_ptr<Connection> conn;
        std::chrono::steady_clock::time_point since;
    };

    void giveBack(std::unique_ptr<Connection> conn);
    bool pastLifetime(const Connection& conn, std::chrono::steady_clock::time_point now) const;
    // Moves idle connections past their lifetime or idle time out of the list (lock held).
    std::deque<Idle> takeStaleLocked(std::chrono::steady_clock::time_point now);

    const PoolConfig config_;
    mutable std::mutex mu_;
    std::condition_variable changed_;  // a connection came back, a slot freed, or closed
    std::deque<Idle> idle_;            // most recently used at the back
    int total_ = 0;
    int waiting_ = 0;  // acquirers blocked in acquire()
    bool closed_ = false;
};

}  // namespace twql::db
