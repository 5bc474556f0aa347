// WebmailHandler: the companion webmail service's status, configuration file and session
// secret, and start/stop/restart/journal of its unit. Built by NewRouter.
#pragma once

#include "http/router.h"

namespace twql::api {

class WebmailHandler {
public:
    void WebmailStatus(http::Context& c) const;
    void GetWebmailConfig(http::Context& c) const;     // the secret is never sent
    void UpdateWebmailConfig(http::Context& c) const;
    void RegenSessionKey(http::Context& c) const;      // the new secret stays in the file

    void WebmailStart(http::Context& c) const;
    void WebmailStop(http::Context& c) const;
    void WebmailRestart(http::Context& c) const;
    void WebmailLogs(http::Context& c) const;
};

}  // namespace twql::api
