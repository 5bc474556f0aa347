// DnsCheckHandler: GET /api/v1/domains/:id/dns-check, the published-records check of one
// domain (ops/dns_check). A read: nothing is written, so no audit row.
#pragma once

#include "http/router.h"
#include "store/domain_store.h"

namespace twql::api {

class DnsCheckHandler {
public:
    explicit DnsCheckHandler(store::DomainStore store) : store_(std::move(store)) {}

    void Check(http::Context& c) const;

private:
    store::DomainStore store_;
};

}  // namespace twql::api
