// The audit middleware of /api/v1 (records changing requests after their handler ran)
// and GET /api/v1/audit/logs.
#pragma once

#include <memory>

#include "store/audit_store.h"
#include "http/router.h"

namespace twql::api {

class AuditHandler {
public:
    explicit AuditHandler(store::AuditStore store) : store_(std::move(store)) {}
    void List(http::Context& c) const;

private:
    store::AuditStore store_;
};

http::Handler auditMiddleware(std::shared_ptr<store::AuditStore> store);

}  // namespace twql::api
