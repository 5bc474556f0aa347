// GET /health: the health report for monitors; 503 when anything is down.
#pragma once

#include <memory>
#include <string>

#include "http/router.h"

namespace twql::db {
class PoolRef;
}

namespace twql::api {

class HealthHandler {
public:
    HealthHandler(std::shared_ptr<db::PoolRef> pool, std::string mailBaseDir, std::string version, std::string build)
        : pool_(std::move(pool)), mailBaseDir_(std::move(mailBaseDir)), version_(std::move(version)),
          build_(std::move(build)) {}

    void Health(http::Context& c) const;

private:
    std::shared_ptr<db::PoolRef> pool_;
    std::string mailBaseDir_;
    std::string version_;
    std::string build_;
};

}  // namespace twql::api
