#include "db/pool_ref.h"

#include <mutex>
#include <utility>

#include "db/connect.h"

namespace twql::db {

PoolRef::PoolRef(std::string dsn, std::shared_ptr<Pool> pool) : dsn_(std::move(dsn)), p_(std::move(pool)) {}

std::shared_ptr<Pool> PoolRef::Get() const {
    std::shared_lock lock(mu_);
    return p_;
}

Result<void> PoolRef::TryConnect() {
    auto fresh = Connect(dsn_);
    if (!fresh) return std::unexpected(fresh.error());
    std::shared_ptr<Pool> old;
    {
        std::unique_lock lock(mu_);
        old = std::exchange(p_, std::move(*fresh));
    }
    // Closed outside the lock: waiting for in-flight users under it would stall every
    // Get(), and deadlock a user that calls Get() again before giving its connection back.
    if (old) old->close();
    return {};
}

}  // namespace twql::db
