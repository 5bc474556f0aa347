/*
 * Builds the About JSON from product constants, the version and build strings stored in the
 * handler, and host probes run on every call, then answers 200.
 */
#include "api/about_handler.h"

#include "ops/server_info.h"

namespace twql::api {

void AboutHandler::About(http::Context& c) const {
    Json out;
    out["app"] = kProductName;
    out["version"] = version_;
    out["build"] = build_;
    out["copyright"] = kCopyrightNotice;
    out["website"] = kProductWebsite;
    out["hostname"] = ops::sysHostname();
    out["os"] = ops::sysOSPrettyName();
    out["postfix"] = ops::sysPostfixVersion();
    out["dovecot"] = ops::sysDovecotVersion();
    c.res.json(200, out);
}

}  // namespace twql::api
