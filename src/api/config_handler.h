// The settings endpoints under /api/v1: GET and PUT of the global settings, of the domain
// and mailbox defaults and of one domain's or mailbox's overrides, and GET of one domain's
// or mailbox's effective settings. A PUT replaces the whole record, never patches it.
#pragma once

#include "store/config_store.h"
#include "http/router.h"

namespace twql::api {

class ConfigHandler {
public:
    explicit ConfigHandler(store::ConfigStore store) : store_(std::move(store)) {}

    void GetGlobal(http::Context& c) const;
    void UpdateGlobal(http::Context& c) const;
    void GetDomainDefaults(http::Context& c) const;
    void UpdateDomainDefaults(http::Context& c) const;
    void GetMailboxDefaults(http::Context& c) const;
    void UpdateMailboxDefaults(http::Context& c) const;
    void GetDomainOverrides(http::Context& c) const;
    void UpdateDomainOverrides(http::Context& c) const;
    void GetEffectiveDomain(http::Context& c) const;
    void GetMailboxOverrides(http::Context& c) const;
    void UpdateMailboxOverrides(http::Context& c) const;
    void GetEffectiveMailbox(http::Context& c) const;

private:
    store::ConfigStore store_;
};

}  // namespace twql::api
