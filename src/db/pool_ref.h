// The one shared holder of the database pool. Start-up builds it with the configured
// connection string and the pool from Connect (or none); every store calls Get() on each
// operation, so a pool installed later by the setup wizard (TryConnect) reaches them all.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "core/error.h"
#include "db/pool.h"

namespace twql::db {

class PoolRef {
public:
    explicit PoolRef(std::string dsn, std::shared_ptr<Pool> pool = nullptr);

    // The installed pool, or null when none is. Holds the read lock only to copy it.
    std::shared_ptr<Pool> Get() const;

    // Connect(dsn) without the lock. On failure returns that error and keeps the current
    // pool. On success installs the new pool, then closes the old one: the close waits for
    // connections still handed out, while callers of Get() already see the new pool.
    Result<void> TryConnect();

    const std::string& dsn() const { return dsn_; }

private:
    mutable std::shared_mutex mu_;  // guards p_
    const std::string dsn_;
    std::shared_ptr<Pool> p_;
};

}  // namespace twql::db
