// AliasHandler: POST, GET and DELETE of /api/v1/aliases. An alias's source must name a
// domain managed here (the text after its last "@"); "@domain" is a catch-all.
#pragma once

#include "store/alias_store.h"
#include "store/domain_store.h"
#include "http/router.h"

namespace twql::api {

class AliasHandler {
public:
    AliasHandler(store::AliasStore aliases, store::DomainStore domains)
        : aliases_(std::move(aliases)), domains_(std::move(domains)) {}

    void Create(http::Context& c) const;
    void List(http::Context& c) const;
    void Delete(http::Context& c) const;

private:
    store::AliasStore aliases_;
    store::DomainStore domains_;
};

}  // namespace twql::api
