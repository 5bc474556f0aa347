#include "db/pool.h"

#include <libpq-fe.h>

#include "db/pg_error.h"
#include "db/transaction.h"

namespace twql::db {

namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<Error> closedPool() { return fail("closed pool", std::string(kClosedPoolCode)); }

}  // namespace

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
    }
    return *this;
}

void PooledConnection::release() {
    if (pool_ && conn_) pool_->giveBack(std::move(conn_));
    conn_.reset();
    pool_.reset();
}

Result<std::shared_ptr<Pool>> Pool::create(std::string_view connString) {
    auto config = parsePoolConfig(connString);
    if (!config) return std::unexpected(config.error());
    char* parseError = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(config->connString.c_str(), &parseError);
    if (parsed == nullptr) {
        std::string text = parseError != nullptr ? foldMessage(parseError) : "invalid connection string";
        if (parseError != nullptr) PQfreemem(parseError);
        return fail(std::move(text));
    }
    PQconninfoFree(parsed);
    return std::make_shared<Pool>(Private{}, std::move(*config));
}

Pool::Pool(Private, PoolConfig config) : config_(std::move(config)) {}

// Handles keep the pool alive, so nothing is handed out any more when this runs.
Pool::~Pool() = default;

bool Pool::pastLifetime(const Connection& conn, Clock::time_point now) const {
    auto limit = config_.options.maxConnLifetime;
    return limit.count() > 0 && now - conn.createdAt() >= limit;
}

std::deque<Pool::Idle> Pool::takeStaleLocked(Clock::time_point now) {
    std::deque<Idle> stale;
    auto idleLimit = config_.options.maxConnIdleTime;
    for (auto it = idle_.begin(); it != idle_.end();) {
        bool idleTooLong = idleLimit.count() > 0 && now - it->since >= idleLimit &&
                           total_ - static_cast<int>(stale.size()) > config_.options.minConns;
        if (idleTooLong || pastLifetime(*it->conn, now)) {
            stale.push_back(std::move(*it));
            it = idle_.erase(it);
        } else {
            ++it;
        }
    }
    total_ -= static_cast<int>(stale.size());
    return stale;
}

Result<PooledConnection> Pool::acquire(Deadline deadline) {
    if (config_.options.acquireTimeout) deadline = deadline.min(Deadline::after(*config_.options.acquireTimeout));
    std::unique_lock lock(mu_);
    for (;;) {
        if (closed_) return closedPool();
        if (auto stale = takeStaleLocked(Clock::now()); !stale.empty()) {
            changed_.notify_all();
            lock.unlock();
            stale.clear();  // closing talks to the server: not under the lock
            lock.lock();
            continue;
        }
        if (!idle_.empty()) {
            std::unique_ptr<Connection> conn = std::move(idle_.back().conn);
            idle_.pop_back();
            lock.unlock();
            if (!conn->probeBroken()) return PooledConnection(shared_from_this(), std::move(conn));
            conn.reset();
            lock.lock();
            --total_;
            changed_.notify_all();
            continue;
        }
        if (total_ < config_.options.maxConns) {
            ++total_;  // the slot is ours while we connect outside the lock
            lock.unlock();
            auto opened = Connection::open(config_.connString, deadline);
            if (!opened) {
                lock.lock();
                --total_;
                changed_.notify_all();
                return std::unexpected(opened.error());
            }
            return PooledConnection(shared_from_this(), std::make_unique<Connection>(std::move(*opened)));
        }
        if (deadline.expired()) return std::unexpected(deadlineError());
        ++waiting_;
        if (auto when = deadline.when())
            changed_.wait_until(lock, *when);
        else
            changed_.wait(lock);
        --waiting_;
    }
}

void Pool::giveBack(std::unique_ptr<Connection> conn) {
    auto now = Clock::now();
    bool reusable = !conn->isBroken() && !conn->inTransaction() && !pastLifetime(*conn, now);
    std::unique_lock lock(mu_);
    if (reusable && !closed_) {
        idle_.push_back(Idle{std::move(conn), now});
        changed_.notify_all();
        return;
    }
    --total_;
    changed_.notify_all();
    lock.unlock();
    conn.reset();
}

void Pool::close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    std::deque<Idle> idle = std::move(idle_);
    idle_.clear();
    total_ -= static_cast<int>(idle.size());
    changed_.notify_all();
    lock.unlock();
    idle.clear();
    lock.lock();
    changed_.wait(lock, [this] { return total_ == 0; });
}

bool Pool::isClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

PoolStats Pool::stats() const {
    std::lock_guard lock(mu_);
    int idle = static_cast<int>(idle_.size());
    return PoolStats{total_, idle, total_ - idle, waiting_};
}

Result<void> Pool::ping(Deadline deadline) {
    auto result = exec("SELECT 1", {}, deadline);
    if (!result) return std::unexpected(result.error());
    return {};
}

Result<QueryResult> Pool::exec(std::string_view sql, const Params& params, Deadline deadline) {
    auto conn = acquire(deadline);
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->exec(sql, params, deadline);
}

Result<QueryResult> Pool::queryRow(std::string_view sql, const Params& params, Deadline deadline) {
    auto conn = acquire(deadline);
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->queryRow(sql, params, deadline);
}

Result<std::int64_t> Pool::execCount(std::string_view sql, const Params& params, Deadline deadline) {
    auto conn = acquire(deadline);
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->execCount(sql, params, deadline);
}

Result<QueryResult> Pool::execPrepared(const std::string& name, std::string_view sql, const Params& params,
                                       Deadline deadline) {
    auto conn = acquire(deadline);
    if (!conn) return std::unexpected(conn.error());
    if (auto prepared = (*conn)->prepare(name, sql, deadline); !prepared) return std::unexpected(prepared.error());
    return (*conn)->execPrepared(name, params, deadline);
}

Result<void> Pool::inTransaction(const std::function<Result<void>(Connection&)>& body, Deadline deadline) {
    auto conn = acquire(deadline);
    if (!conn) return std::unexpected(conn.error());
    auto tx = Transaction::begin(**conn, deadline);
    if (!tx) return std::unexpected(tx.error());
    if (auto done = body(tx->connection()); !done) return std::unexpected(done.error());  // rolled back by tx
    return tx->commit(deadline);
}

}  // namespace twql::db
