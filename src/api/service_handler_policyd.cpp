// ServiceHandler's send-rate endpoints. The policy store reads the pool from the shared
// PoolRef on each call, so a database connected by the setup wizard is used without a
// restart; "database not available" (503) is answered only while no pool is installed.
#include "api/path_id.h"
#include "api/service_handler.h"
#include "policy/policy_store.h"

namespace twql::api {

namespace {

void answerStoreError(http::Context& c, const Error& e) {
    if (e.code == policy::kNoDatabaseCode) return c.res.error(503, policy::kNoDatabaseText);
    c.res.error(500, e.message);
}

}  // namespace

void ServiceHandler::PolicydStatus(http::Context& c) const {
    auto logs = policy::Store(pool_).ListRateLogs(c.req.deadline);
    if (!logs) return answerStoreError(c, logs.error());
    OrderedJson list = OrderedJson::array();
    for (const auto& log : *logs) list.push_back(policy::toJson(log));
    OrderedJson out;
    out["rate_logs"] = std::move(list);
    c.res.json(200, out);
}

void ServiceHandler::PolicydResetMailbox(http::Context& c) const {
    auto id = parsePathId(c.req.param("id"));
    if (!id) return c.res.error(400, kInvalidId);
    auto reset = policy::Store(pool_).resetSendCount(c.req.deadline, *id);
    if (!reset) return answerStoreError(c, reset.error());
    c.res.message(200, "send count reset");
}

}  // namespace twql::api
