// ServiceHandler: the /api/v1 endpoints that operate the managed services. Built once by
// NewRouter on the shared PoolRef; this file holds the listen-address endpoints, other
// service families add their methods here.
#pragma once

#include <memory>

#include "http/router.h"

namespace twql::db {
class PoolRef;
}

namespace twql::api {

class ServiceHandler {
public:
    explicit ServiceHandler(std::shared_ptr<db::PoolRef> pool) : pool_(std::move(pool)) {}

    // GET/POST /postfix/listen and /dovecot/listen.
    void GetPostfixListen(http::Context& c) const;
    void SetPostfixListen(http::Context& c) const;
    void GetDovecotListen(http::Context& c) const;
    void SetDovecotListen(http::Context& c) const;

    // GET /policyd/status, POST /policyd/reset/:id: today's send counters of the policy
    // server (service_handler_policyd.cpp). 503 only while no database is connected.
    void PolicydStatus(http::Context& c) const;
    void PolicydResetMailbox(http::Context& c) const;

    // POST /system/reconcile: a whole reconcile, answered with its log lines
    // (service_handler_reconcile.cpp).
    void ReconcileConfig(http::Context& c) const;

private:
    std::shared_ptr<db::PoolRef> pool_;
};

std::shared_ptr<ServiceHandler> NewServiceHandler(std::shared_ptr<db::PoolRef> pool);

}  // namespace twql::api
