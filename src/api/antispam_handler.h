// AntiSpamHandler: the anti-spam part of the global settings (DNS blocklists, greylisting)
// and the greylisting whitelist. Every successful change starts a background reconcile,
// which writes them into Postfix's restrictions and Postgrey's files.
#pragma once

#include "api/reconcile_starter.h"
#include "http/router.h"
#include "store/config_store.h"
#include "store/spam_whitelist_store.h"

namespace twql::api {

class AntiSpamHandler {
public:
    AntiSpamHandler(store::ConfigStore config, store::SpamWhitelistStore whitelist, ReconcileStarter reconcile)
        : config_(std::move(config)), whitelist_(std::move(whitelist)), reconcile_(std::move(reconcile)) {}

    void GetConfig(http::Context& c) const;
    void UpdateConfig(http::Context& c) const;
    void ListWhitelist(http::Context& c) const;
    void CreateWhitelistEntry(http::Context& c) const;
    void DeleteWhitelistEntry(http::Context& c) const;

private:
    store::ConfigStore config_;
    store::SpamWhitelistStore whitelist_;
    ReconcileStarter reconcile_;
};

}  // namespace twql::api
