// NewRouter: the one HTTP route table of the process — global middleware, public routes,
// pages, the /ui tree and the authenticated /api/v1 group — with every handler object
// built on the shared PoolRef so a pool connected after start-up is seen everywhere.
#pragma once

#include <memory>
#include <string>

#include "core/config.h"
#include "core/logger.h"
#include "http/router.h"

namespace twql::db {
class PoolRef;
}
namespace twql::auth {
class SetupCode;
}

namespace twql::api {

// setupCode: the code start-up issued while no administrator exists (none otherwise).
std::unique_ptr<http::Router> NewRouter(std::shared_ptr<db::PoolRef> pool, const Config& config, Logger& logger,
                                        const std::string& version, const std::string& build,
                                        std::shared_ptr<auth::SetupCode> setupCode);

}  // namespace twql::api
