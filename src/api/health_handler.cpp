#include "api/health_handler.h"

#include <chrono>

#include "db/pool_ref.h"
#include "ops/health_report.h"

namespace twql::api {

void HealthHandler::Health(http::Context& c) const {
    // One limit for the whole probe, so a hanging database or tool cannot hold a monitor.
    Deadline deadline = Deadline::after(std::chrono::seconds(5));
    ops::Report report = ops::Probe(deadline, pool_->Get(), mailBaseDir_, version_, build_);
    c.res.json(report.status == "down" ? 503 : 200, ops::toJson(report));
}

}  // namespace twql::api
