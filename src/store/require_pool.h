// The pool a store operation runs on, or "database not connected" while none is installed
// (the process started without a database and the setup wizard has not connected yet).
#pragma once

#include <memory>

#include "core/error.h"
#include "db/pool.h"
#include "db/pool_ref.h"

namespace twql::store {

// The stores speak the driver's types throughout.
using db::Params;
using db::Pool;
using db::PoolRef;
using db::QueryResult;

inline constexpr std::string_view kNotConnectedText = "database not connected";

inline Result<std::shared_ptr<Pool>> requirePool(const PoolRef& ref) {
    auto pool = ref.Get();
    if (!pool) return fail(std::string(kNotConnectedText));
    return pool;
}

}  // namespace twql::store
