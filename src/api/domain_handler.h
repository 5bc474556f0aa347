// DomainHandler: POST, GET, DELETE and PATCH (suspend/resume) of /api/v1/domains. Keeps a
// domain's row, its mail directory and its sender-transport line in step: create inserts
// the row, makes the directory (removing the row again if that fails) and rewrites the
// transport map; delete removes all three.
#pragma once

#include "store/domain_store.h"
#include "http/router.h"

namespace twql::api {

class DomainHandler {
public:
    explicit DomainHandler(store::DomainStore store) : store_(std::move(store)) {}

    void Create(http::Context& c) const;
    void List(http::Context& c) const;
    void Delete(http::Context& c) const;
    // PATCH {"active": bool}: suspend or resume.
    void Update(http::Context& c) const;

private:
    // Rewrites the sender transports from every domain; failures leave the answer as it is
    // and are logged.
    void applyTransports(Deadline deadline) const;

    store::DomainStore store_;
};

}  // namespace twql::api
