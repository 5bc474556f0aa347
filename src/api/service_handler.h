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

    // POST /dkim/generate, GET /dkim/list, GET /dkim: DKIM keys (service_handler_dkim.cpp).
    void GenerateDKIM(http::Context& c) const;
    void ListDKIM(http::Context& c) const;
    void GetDKIM(http::Context& c) const;
    // Service status, queue, sessions, unit control and journals (service_handler_status.cpp).
    void PostfixStatus(http::Context& c) const;
    void PostfixListQueue(http::Context& c) const;
    void PostfixFlush(http::Context& c) const;
    void PostfixDeleteQueue(http::Context& c) const;
    void PostfixStart(http::Context& c) const;
    void PostfixStop(http::Context& c) const;
    void PostfixRestart(http::Context& c) const;
    void PostfixLogs(http::Context& c) const;
    void DovecotStatus(http::Context& c) const;
    void DovecotSessions(http::Context& c) const;
    void DovecotKick(http::Context& c) const;
    void DovecotStart(http::Context& c) const;
    void DovecotStop(http::Context& c) const;
    void DovecotRestart(http::Context& c) const;
    void DovecotLogs(http::Context& c) const;

    // Mail statistics and the server's addresses (service_handler_status.cpp).
    void MailStats(http::Context& c) const;
    void GetSystemIPs(http::Context& c) const;
    // POST /system/reconcile: a whole reconcile, answered with its log lines; with
    // ?dry_run=1 what one would change, changing nothing (service_handler_reconcile.cpp).
    void ReconcileConfig(http::Context& c) const;

private:
    void ReconcileDryRun(http::Context& c) const;

    std::shared_ptr<db::PoolRef> pool_;
};

std::shared_ptr<ServiceHandler> NewServiceHandler(std::shared_ptr<db::PoolRef> pool);

}  // namespace twql::api
